#include "qv/i18n/lingo.h"

#include <algorithm>
#include <filesystem>

#include "qv/helper/file.h"
#include "qv/service/logger.h"

namespace qv::lingo {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> SortedEntries(const std::string& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

}  // namespace

std::string Locale::Name() const { return Country.empty() ? Lang : Lang + "_" + Country; }

Locale ParseLocale(std::string_view name) {
  Locale l;
  size_t us = name.find('_');
  l.Lang = std::string(name.substr(0, us));
  if (us != std::string_view::npos) {
    std::string_view rest = name.substr(us + 1);
    l.Country = std::string(rest.substr(0, rest.find('_')));
  }
  return l;
}

T::T() : transl_(std::make_shared<const nlohmann::json>(nlohmann::json::object())) {}
T::T(nlohmann::json transl) : transl_(std::make_shared<const nlohmann::json>(std::move(transl))) {}

std::string T::Value(std::string_view key, const std::vector<std::string>& args) const {
  auto it = transl_->find(key);
  if (it == transl_->end() || !it->is_string()) return std::string(key);
  std::string text = it->get<std::string>();
  for (size_t i = 0; i < args.size(); i++) {
    std::string mark = "{" + std::to_string(i) + "}";
    for (size_t pos = text.find(mark); pos != std::string::npos; pos = text.find(mark, pos + args[i].size()))
      text.replace(pos, mark.size(), args[i]);
  }
  return text;
}

T L::TranslationsForLocale(std::string_view name) const {
  if (auto it = bundle_.find(name); it != bundle_.end()) return it->second;
  if (auto it = bundle_.find(deflt_); it != bundle_.end()) return it->second;
  return T();
}

L New(std::string deflt, const std::vector<std::string>& folders) {
  L l;
  l.deflt_ = std::move(deflt);
  for (const auto& folder : folders) {
    for (const auto& path : SortedEntries(folder)) {
      std::string name = path.filename().string();
      auto text = helper::ReadFile(path.string());
      if (!text.ok()) {
        QVLOG("Cannot read file {}, file corrupt.", name);
        QVLOG("Error: {}", text.error());
        continue;
      }
      nlohmann::json obj = nlohmann::json::parse(*text, nullptr, false);
      if (!obj.is_object()) {
        QVLOG("Cannot read file {}, invalid JSON.", name);
        QVLOG("Error: {}", obj.is_discarded() ? "invalid JSON text"
                                              : "json: cannot unmarshal " + std::string(obj.type_name()) +
                                                    " into Go value of type map[string]interface {}");
        continue;
      }
      std::string locale = name.substr(0, name.find('.'));
      auto it = l.bundle_.find(locale);
      if (it == l.bundle_.end()) {
        l.bundle_.emplace(locale, T(std::move(obj)));
        l.supported_.push_back(ParseLocale(locale));
      } else {
        nlohmann::json merged = it->second.transl();
        for (auto& [k, v] : obj.items()) merged[k] = v;
        it->second = T(std::move(merged));
      }
    }
  }
  return l;
}

}  // namespace qv::lingo
