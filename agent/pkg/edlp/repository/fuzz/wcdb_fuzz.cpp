// The wc.db reader on arbitrary files: a private copy opened read-only under
// the value and work limits; any answer or error is fine, a crash, a hang or
// a copy left behind is not.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "qv/agent/edlp/repository/repository.h"

using namespace qv::agent::edlp::repository;

namespace {

struct Dirs {
  Dirs() {
    char tmpl[] = "/tmp/qv-wcdb-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    root = tmpl;
    std::filesystem::create_directories(root + "/tmp");
  }
  ~Dirs() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Dirs dirs;
  std::string db = dirs.root + "/wc.db";
  FILE* f = fopen(db.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  ReaderOptions o;
  o.HomeDir = [] { return std::string(); };
  o.TempDir = dirs.root + "/tmp";
  auto r = Reader(o).ReadWcRoot(db);
  (void)r.ok();
  if (!std::filesystem::is_empty(o.TempDir)) abort();
  return 0;
}
