// Stand-in watermark viewer for the job's tests. Beside its executable:
// "mode" may hold "exit" (end at once with status 3); every start writes
// "record.<pid>": its arguments, environment, what its standard streams are
// and its user id; then it waits for a signal.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char**) {
  char self[PATH_MAX] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) < 0) return 2;
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  std::ofstream rec(dir + "/record." + std::to_string(getpid()));
  rec << "args " << argc - 1 << "\n";
  for (char** e = environ; *e; ++e) rec << "env " << *e << "\n";
  for (int fd = 0; fd < 3; ++fd) {
    char target[PATH_MAX] = {};
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    rec << "fd" << fd << " " << (n > 0 ? target : "?") << "\n";
  }
  rec << "uid " << getuid() << "\n";
  rec.close();
  std::ifstream mode(dir + "/mode");
  std::string m;
  if (mode >> m && m == "exit") return 3;
  for (;;) pause();
}
