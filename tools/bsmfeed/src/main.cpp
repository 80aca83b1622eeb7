// bsmfeed: writes audit records of file accesses to a path (the FIFO that
// stands in for the audit pipe) or prints them in hex.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qv/bsmfeed/encoder.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: bsmfeed [--out PATH] [--count N] [--event N] [--seconds S] [--pid N] [--uid N]\n"
               "               [--path FILE] [--signer ID] [--team ID] [--hex BYTES] [--pid-step N]\n"
               "               [--root DIR]\n"
               "Writes N file-access audit records to PATH, or prints them in hex.\n"
               "--pid-step gives each record after the first a pid that many higher.\n"
               "--hex writes the given bytes (hex digits) instead, for broken records.\n"
               "--root: the attribute token names the device and node of DIR/FILE, as the\n"
               "kernel's record of an open does (else fixed stand-in numbers).\n");
}

// Hex digits to bytes; false on an odd count or a non-hex character.
bool ParseHex(const std::string& hex, qv::bsmfeed::Buffer& out) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nib(hex[i]), lo = nib(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

bool WriteAll(int fd, const qv::bsmfeed::Buffer& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::write(fd, b.data() + done, b.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qv::bsmfeed::FileEvent ev;
  std::string out, hex, root;
  unsigned long count = 1;
  uint32_t pid_step = 0;  // added to the pid after each record
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    }
    if (i + 1 >= argc) {
      Usage();
      return 2;
    }
    const char* v = argv[++i];
    auto num = [&] { return static_cast<uint32_t>(std::strtoul(v, nullptr, 0)); };
    if (a == "--out") out = v;
    else if (a == "--count") count = std::strtoul(v, nullptr, 0);
    else if (a == "--event") ev.event = static_cast<qv::bsm::EventType>(num());
    else if (a == "--seconds") ev.seconds = num();
    else if (a == "--pid") ev.pid = num();
    else if (a == "--uid") ev.uid = num();
    else if (a == "--path") ev.path = v;
    else if (a == "--signer") ev.signer_id = v;
    else if (a == "--team") ev.team_id = v;
    else if (a == "--hex") hex = v;
    else if (a == "--pid-step") pid_step = num();
    else if (a == "--root") root = v;
    else {
      Usage();
      return 2;
    }
  }
  struct stat st {};
  if (!root.empty() && ::stat((root + ev.path).c_str(), &st) == 0) {
    ev.device = static_cast<uint64_t>(st.st_dev);
    ev.inode = static_cast<uint64_t>(st.st_ino);
  }
  qv::bsmfeed::Buffer rec = qv::bsmfeed::FileEventRecord(ev);
  if (!hex.empty() && !ParseHex(hex, rec)) {
    std::fprintf(stderr, "bsmfeed: --hex wants an even number of hex digits\n");
    return 2;
  }
  if (out.empty()) {
    for (unsigned long i = 0; i < count; ++i) {
      for (uint8_t c : rec) std::printf("%02x", c);
      std::printf("\n");
    }
    return 0;
  }
  int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "bsmfeed: open %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  for (unsigned long i = 0; i < count; ++i) {
    if (pid_step != 0 && i != 0 && hex.empty()) {
      ev.pid += pid_step;
      rec = qv::bsmfeed::FileEventRecord(ev);
    }
    if (!WriteAll(fd, rec)) {
      std::fprintf(stderr, "bsmfeed: write %s: %s\n", out.c_str(), std::strerror(errno));
      ::close(fd);
      return 1;
    }
  }
  ::close(fd);
  return 0;
}
