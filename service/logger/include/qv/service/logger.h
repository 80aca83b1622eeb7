// The service's one log. Lines look like
//   QuorVane 2026/12/17 10:11:12.123456 server.cpp:42: message
// and go to logs/quorvane.log beside the executable once InitLogger ran,
// to standard error before that.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace qv::logger {

// Writes one line with the prefix, local date and time with microseconds and
// the caller's source position; adds a line end when the message has none.
void Write(std::string_view file, int line, std::string_view message);

}  // namespace qv::logger

// QVLOG("check log dir err {}\n", ErrText(err));
#define QVLOG(...) ::qv::logger::Write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
