// A document as a user plants it for the scanning service: the input's
// first byte picks the name's type, the rest is the file, read through the
// very entry ParseFileText uses (open checks, parser pool, text cap).
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <scrivel/scrivel.h>

#include "edlp/facade.h"

namespace {

const char* const kNames[] = {"doc.txt",  "doc.pdf", "doc.docx", "doc.xlsx", "doc.pptx", "doc.doc", "doc.xls",
                              "doc.ppt",  "doc.zip", "doc.7z",   "doc.gz",   "doc.tar",  "doc.json", "doc.xml",
                              "doc.csv",  "doc.log"};

struct Setup {
  std::string dir;
  edlp::EdlpFacade* facade = nullptr;
  Setup() {
    char tmpl[] = "/tmp/parse-fuzz-XXXXXX";
    dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    // Bounds small enough for many runs a second; the same code paths.
    ::setenv("SCRIVEL_PDF_TIME_BUDGET_MS", "2000", 0);
    ::setenv("SCRIVEL_PDF_MEMORY_MB", "64", 0);
    Init();
    edlp::EdlpCfg cfg;
    cfg.SetOcrModelDir(dir + "/no-models");  // text only: no recogniser
    cfg.SetTmpArchiveDir(dir);
    edlp::EdlpLimits limits;
    limits.text_limit = 1 << 20;
    facade = new edlp::EdlpFacade(cfg, limits);
    (void)facade->SetupEdlpEngine();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size == 0) return 0;
  const std::string path = setup.dir + "/" + kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  bool written = ::write(fd, data + 1, size - 1) == static_cast<ssize_t>(size - 1);
  ::close(fd);
  if (written) {
    std::string text;
    (void)setup.facade->ExtractTextFromFile(path, &text);
    if (text.size() > (1u << 20)) std::abort();  // the cap holds
  }
  ::unlink(path.c_str());
  return 0;
}
