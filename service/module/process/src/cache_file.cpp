#include "cache_file.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include <nlohmann/json.hpp>

#include "qv/gojson.h"

namespace qv::process {

std::string EncodeCache(const std::vector<processCache>& list) {
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const auto& p : list)
    data.push_back({{"Type", p.Type}, {"Pid", p.Pid}, {"Name", p.Name}, {"CommandLine", p.CommandLine}});
  return GoJson(nlohmann::ordered_json{{"Data", std::move(data)}});
}

Result<std::vector<processCache>> DecodeCache(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("invalid character in cache file");
  std::vector<processCache> out;
  auto data = j.find("Data");
  if (data == j.end() || data->is_null()) return out;
  if (!data->is_array()) return Error("json: cannot unmarshal Data");
  for (const auto& e : *data) {
    if (!e.is_object()) return Error("json: cannot unmarshal Data element");
    processCache p;
    try {
      if (e.contains("Type") && !e["Type"].is_null()) p.Type = e["Type"].get<int>();
      if (e.contains("Pid") && !e["Pid"].is_null()) p.Pid = e["Pid"].get<int64_t>();
      if (e.contains("Name") && !e["Name"].is_null()) p.Name = e["Name"].get<std::string>();
      if (e.contains("CommandLine") && !e["CommandLine"].is_null()) p.CommandLine = e["CommandLine"].get<std::string>();
    } catch (const std::exception& ex) {
      return Error(std::string("json: ") + ex.what());
    }
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::string> ExecutableName(pid_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) return ErrnoError("readlink " + link, errno);
  std::string path(buf, static_cast<size_t>(n));
  // An executable replaced or removed since it started still names it.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace qv::process
