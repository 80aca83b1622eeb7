// Small text helpers shared by the readers of settings and tool output.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv/error.h"

namespace qv {

// The blanks std::isspace knows: space, tab, line feed, vertical tab, form
// feed, carriage return.
inline constexpr std::string_view kSpaces = " \t\n\v\f\r";

// `s` without the characters of `set` at either end.
std::string_view Trim(std::string_view s, std::string_view set = kSpaces);

// How ReadKeyValues treats a line it cannot use: a line without '=' or,
// when keys are listed, a key not among them.
enum class UnknownKeys {
  kIgnore,  // skipped, as a reader that takes a few keys from a shared file
  kRefuse,  // the whole text is refused, as a reader that owns its file
};

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Reads "key = value" lines in order: each line and each side of its first
// '=' trimmed of blanks, tabs and carriage returns; blank lines and lines
// starting with '#' skipped. `keys` lists the known keys (empty: any key).
// Refused texts fail with "line without '='" or "unknown key <key>".
Result<KeyValues> ReadKeyValues(std::string_view text, const std::vector<std::string_view>& keys,
                                UnknownKeys unknown);

}  // namespace qv
