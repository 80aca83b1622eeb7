/*
 * Cuts text down to its meaningful parts: one function strips a set of characters from both ends,
 * the other uses it to turn "key=value" lines into a list of pairs in input order.
 */
#include "qv/text.h"

#include <algorithm>

namespace qv {

std::string_view Trim(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  // A kept character exists here, so the second search cannot fail: " ab " gives b = 1, last = 2,
  // length 2.
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

Result<KeyValues> ReadKeyValues(std::string_view text, const std::vector<std::string_view>& keys,
                                UnknownKeys unknown) {
  constexpr std::string_view kLineBlanks = " \t\r";
  KeyValues out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl), kLineBlanks);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      if (unknown == UnknownKeys::kRefuse) return Error("line without '='");
      continue;
    }
    std::string_view key = Trim(line.substr(0, eq), kLineBlanks);
    // An empty key list accepts every key.
    if (!keys.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) {
      if (unknown == UnknownKeys::kRefuse) return Error("unknown key " + std::string(key));
      continue;
    }
    // Only the first '=' splits, so "a=b=c" yields "a" and "b=c"; repeated keys all stay.
    out.emplace_back(std::string(key), std::string(Trim(line.substr(eq + 1), kLineBlanks)));
  }
  return out;
}

}  // namespace qv
