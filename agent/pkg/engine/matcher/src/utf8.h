// UTF-8 validity by the standard's table of well-formed byte sequences
// (no surrogates, no overlong forms, nothing past U+10FFFF).
#pragma once

#include <string>
#include <string_view>

namespace qv::agent::engine::matcher {

// Length of the well-formed sequence at the start of `s`; 0 when it is not one.
size_t Utf8SequenceLength(std::string_view s);
// `s` without the bytes that are not part of a well-formed sequence.
std::string DropInvalidUtf8(std::string_view s);

}  // namespace qv::agent::engine::matcher
