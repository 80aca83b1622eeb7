#include "qv/helper/convert.h"

#include "qv/text.h"

namespace qv::helper {

bool CompareSlice(const std::optional<std::vector<std::string>>& a, const std::optional<std::vector<std::string>>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

std::map<std::string, std::string> StringToMap(std::string_view text) {
  std::map<std::string, std::string> out;
  text = Trim(text, "\t\r\n");
  for (;;) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl), " \t");
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string key(Trim(line.substr(0, colon), " \t"));
      out.emplace(key, std::string(Trim(line.substr(colon + 1), " \t")));  // emplace keeps the first value
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string BytesToString(uint64_t n) {
  if (n < 1024ULL) return std::to_string(n) + " B";
  if (n < 1048576ULL) return std::to_string(n / 1024ULL) + " KB";
  if (n < 1073741824ULL) return std::to_string(n / 1048576ULL) + " MB";
  return std::to_string(n / 1073741824ULL) + " GB";
}

std::string BytesSpeedToString(uint64_t n) { return BytesToString(n) + "/s"; }

}  // namespace qv::helper
