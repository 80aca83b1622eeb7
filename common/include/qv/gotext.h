// Texts formatted the way the Go runtime prints them, for log lines and
// messages whose exact form other programs and people already know.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "qv/error.h"

namespace qv {

// Duration text like Go's time.Duration.String: "1h2m3.5s", "1.5ms",
// "250µs", "0s", "-2m0s".
std::string GoDuration(std::chrono::nanoseconds d);

// "%v" of an error: its text, "<nil>" when there is none.
std::string GoValue(const Error& err);

// "%q" of a text, like Go's strconv.Quote: double quotes, C-style escapes,
// \xNN for bytes that are not UTF-8, \uNNNN for unprintable characters.
std::string GoQuote(std::string_view s);

// Decodes the UTF-8 sequence at s[i] into r and returns its length; 0 when
// the bytes there are not valid UTF-8 (overlong forms and surrogates too).
size_t DecodeRune(std::string_view s, size_t i, char32_t& r);

}  // namespace qv
