// Translation bundles, one per locale, read from folders of JSON files
// (flat keys such as "http.timeout" to translated texts). A key without a
// text yields the key itself.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::lingo {

struct Locale {
  std::string Lang;
  std::string Country;
  double Qual = 0;
  // "zh_CN", or "en" without a country.
  std::string Name() const;
};

// "zh_CN" -> {zh, CN}; parts after the second are ignored.
Locale ParseLocale(std::string_view name);

// One bundle; cheap to copy, read-only once made.
class T {
 public:
  T();
  explicit T(nlohmann::json transl);
  // The text of `key` with "{0}", "{1}", ... replaced by the arguments in
  // turn; the key itself when it has no text.
  std::string Value(std::string_view key, const std::vector<std::string>& args = {}) const;
  const nlohmann::json& transl() const { return *transl_; }

 private:
  std::shared_ptr<const nlohmann::json> transl_;
};

class L {
 public:
  // The bundle of `name`, else the default one, else an empty one.
  T TranslationsForLocale(std::string_view name) const;
  const std::vector<Locale>& supported() const { return supported_; }
  const std::string& deflt() const { return deflt_; }

 private:
  friend L New(std::string deflt, const std::vector<std::string>& folders);
  std::map<std::string, T, std::less<>> bundle_;
  std::string deflt_;
  std::vector<Locale> supported_;
};

// Reads every file of each folder, folders in order and files by name; a
// file's locale is its name up to the first "."; later files replace earlier
// members of the same locale key by key. Unreadable and non-JSON files are
// logged and skipped.
L New(std::string deflt, const std::vector<std::string>& folders);

}  // namespace qv::lingo
