#include "qv/service/logger.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace qv::logger {

void Write(std::string_view file, int line, std::string_view message) {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  auto slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string out = fmt::format("QuorVane {:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} {}:{}: {}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tv.tv_usec, file, line,
                                message);
  if (out.empty() || out.back() != '\n') out += '\n';
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace qv::logger
