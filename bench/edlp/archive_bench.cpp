// Archive checks per second on small zips (half of them holding a
// .git/config), against `bsdtar -t` listing the same files.
//
//   edlp_archive_bench [count]     (default: 1000)
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qv/agent/edlp/archive/archive.h"
#include "qv/agent/log/logger.h"

namespace ar = qv::agent::edlp::archive;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Writes one zip holding four source entries and, with with_git, a repository's HEAD and config.
// The number n varies both the body size and the remote's name: n = 100 gives bodies of 2000 + 100
// % 97 = 2003 bytes and a URL ending in p100.git.
void WriteZip(const std::string& path, bool with_git, int n) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, path.c_str());
  auto add = [&](const std::string& name, const std::string& body) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The header is written from the fields set above, so size and type must be in place by now;
    // the body follows, and the entry is freed only after both.
    archive_write_header(a, e);
    archive_write_data(a, body.data(), body.size());
    archive_entry_free(e);
  };
  for (int i = 0; i < 4; ++i) add("proj/src/f" + std::to_string(i) + ".c", std::string(2000 + n % 97, 'a' + i));
  if (with_git) {
    add("proj/.git/HEAD", "ref: refs/heads/main\n");
    add("proj/.git/config", "[remote \"origin\"]\n\turl = git@srv:grp/p" + std::to_string(n) + ".git\n");
  }
  archive_write_close(a);
  archive_write_free(a);
}

// `bsdtar -tf path`, run directly (no shell), output discarded.
bool BsdtarList(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execlp("bsdtar", "bsdtar", "-tf", path.c_str(), nullptr);
    // Reached only when execlp fails. _exit leaves without flushing stdio buffers copied from the
    // parent, and the parent sees status 127, so the archive is not counted as listed.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The same listing in this process through libarchive.
bool LibarchiveList(const std::string& path) {
  struct archive* a = archive_read_new();
  archive_read_support_format_all(a);
  archive_read_support_filter_all(a);
  bool ok = archive_read_open_filename(a, path.c_str(), 1 << 16) == ARCHIVE_OK;
  struct archive_entry* e = nullptr;
  while (ok && archive_read_next_header(a, &e) == ARCHIVE_OK) archive_read_data_skip(a);
  archive_read_free(a);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  // mkdtemp replaces the six X's in place, so the template has to be a writable string; dir is
  // copied from it afterwards and holds the real name.
  std::string tmpl = (fs::temp_directory_path() / "qv-archive-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;
  std::vector<std::string> zips;
  for (int i = 0; i < count; ++i) {
    zips.push_back(dir + "/a" + std::to_string(i) + ".zip");
    // Even indices get the .git entries, hence (count + 1) / 2 archives: with count = 5 these are
    // 0, 2 and 4, three in all.
    WriteZip(zips.back(), i % 2 == 0, i);
  }
  qv::agent::log::SetLevel(qv::agent::log::Level::kError);  // per-archive info lines would dominate

  // Extraction goes below the temporary directory, so the remove_all at the end covers it too.
  ar::Options opts{dir + "/extract", {}};
  int found = 0;
  auto t0 = Clock::now();
  for (const auto& z : zips) {
    // x is destroyed at the end of each pass, so the cost of releasing a result falls inside the
    // timed loop.
    auto x = ar::FindAndExtract(z, opts);
    if (x.ok() && (*x)->found()) ++found;
  }
  double ours = std::chrono::duration<double>(Clock::now() - t0).count();

  t0 = Clock::now();
  int listed = 0;
  for (const auto& z : zips) listed += BsdtarList(z);
  double bsdtar = std::chrono::duration<double>(Clock::now() - t0).count();

  t0 = Clock::now();
  int listed_in = 0;
  for (const auto& z : zips) listed_in += LibarchiveList(z);
  double inproc = std::chrono::duration<double>(Clock::now() - t0).count();

  std::printf("%d small zips (%d with .git/config)\n", count, (count + 1) / 2);
  std::printf("%-40s %10.0f checks/s  (found %d)\n", "ours: find + extract + remove", count / ours, found);
  std::printf("%-40s %10.0f lists/s   (listed %d)\n", "bsdtar -t (one process per archive)", count / bsdtar, listed);
  std::printf("%-40s %10.0f lists/s   (listed %d)\n", "libarchive listing in process", count / inproc, listed_in);
  fs::remove_all(dir);
  // The exit status checks the result, not the speed: it is 0 only when the number found equals
  // the number of archives written with a .git/config.
  return found == (count + 1) / 2 ? 0 : 1;
}
