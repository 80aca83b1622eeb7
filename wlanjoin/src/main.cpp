// wlanjoin: runs one Wi-Fi command and prints its result code, nothing else,
// on standard output; diagnostics go to standard error.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "qv/wlan/state_backend.h"
#include "qv/wlanjoin/wlanjoin.h"

namespace {

// A secret is short; a bound keeps a runaway writer from filling memory, and
// one past it is refused rather than cut.
std::optional<std::string> ReadStdin() {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > qv::wlanjoin::kMaxSecret) return std::nullopt;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> operands(argv + 1, argv + argc);
  qv::wlan::StateBackend wifi(qv::wlan::DefaultStatePath());
  qv::wlanjoin::Io io{ReadStdin, [](const std::string& line) { std::cerr << line << "\n"; }};
  int code = qv::wlanjoin::RunCommand(operands, wifi, io);
  std::printf("%d", code);
  return 0;
}
