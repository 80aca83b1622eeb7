// Downloaded language files are outside bytes: one file in a bundle folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "qv/i18n/lingo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/qv-lingo-fuzz-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  {
    std::ofstream out(dir + "/en.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  qv::lingo::L l = qv::lingo::New("en", {dir});
  (void)l.TranslationsForLocale("en").Value("a.b", {"{1}", "x"});
  return 0;
}
