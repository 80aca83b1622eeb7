/*
 * Builds a process table from the numbered folders of a proc file system. List collects the ids
 * first, sorts them, reads the boot time once and then reads the processes one by one, dropping
 * those whose executable link gives nothing. The kernel counts start times in clock ticks since
 * boot, which is why the boot time is passed down to be added. Running turns a failed List into an
 * empty table, so a caller who must tell the two apart needs List.
 */
#include "qv/proctable/proctable.h"
#include "qv/file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace qv::proctable {
namespace {

std::string ReadLink(const std::string& path) {
  char buf[4096];
  // readlink adds no terminator, so the string is built from the returned length. A failure gives
  // an empty string, which Read takes as having no executable.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// Seconds since the epoch at which process `pid` started; -1 when unknown.
long long StartTime(const std::string& dir, long long boot_time) {
  std::string stat = ReadFilePrefix(dir + "/stat", 4096);
  size_t close = stat.rfind(')');  // the command name may hold spaces and ')'
  // In "7 (a) b) S 1" the last bracket is the one before S; close + 2 skips it and the space,
  // landing on S, field 3.
  if (close == std::string::npos || close + 2 > stat.size()) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Fields after the name start at 3 (state); starttime is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return -1;
  }
  long long start = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), start);
  if (ec != std::errc() || end != field.data() + field.size()) return -1;
  long ticks = ::sysconf(_SC_CLK_TCK);
  // Whole-number division drops part seconds: with 100 ticks a second, 12345 ticks after a boot
  // time of 1000 give 1123.
  return boot_time + start / (ticks > 0 ? ticks : 100);
}

long long BootTime(const std::string& proc_root) {
  std::istringstream in(ReadFilePrefix(proc_root + "/stat", 1 << 16));
  std::string key;
  long long value = 0;
  while (in >> key) {
    if (key == "btime" && (in >> value)) return value;
  }
  return 0;
}

std::optional<Process> Read(const std::string& proc_root, long pid, long long boot_time) {
  const std::string dir = proc_root + "/" + std::to_string(pid);
  Process p;
  p.pid = pid;
  p.executable = ReadLink(dir + "/exe");
  if (p.executable.empty()) return std::nullopt;  // kernel threads, or gone meanwhile
  const std::string deleted = " (deleted)";
  // The size test is strict, so a link text that is nothing but the suffix is not cut down to an
  // empty path.
  if (p.executable.size() > deleted.size() && p.executable.ends_with(deleted))
    p.executable.resize(p.executable.size() - deleted.size());
  p.command = ReadFilePrefix(dir + "/comm", 256);
  if (!p.command.empty() && p.command.back() == '\n') p.command.pop_back();
  p.start_time = StartTime(dir, boot_time);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) p.uid = st.st_uid;
  return p;
}

}  // namespace

Result<std::vector<Process>> List(const std::string& proc_root) {
  std::vector<long> pids;
  DIR* d = ::opendir(proc_root.c_str());
  if (!d) return PathError("open", proc_root, errno);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // The whole name must be a number: "self" has no digits and "12ab" stops early, so both are
    // passed over.
    if (end != e->d_name && *end == '\0' && pid > 0) pids.push_back(pid);
  }
  ::closedir(d);
  // readdir promises no order; the ascending order callers get comes from this sort.
  std::sort(pids.begin(), pids.end());
  long long boot = BootTime(proc_root);
  std::vector<Process> out;
  for (long pid : pids) {
    if (auto p = Read(proc_root, pid, boot)) out.push_back(std::move(*p));
  }
  return out;
}

std::vector<Process> Running() { return List().value_or({}); }

std::string SelfExecutable() { return ReadLink("/proc/self/exe"); }

}  // namespace qv::proctable
