#include "fuzz_file.h"
#include "office97/office97_factory.h"
#include "test_support.h"

// Built once per format: SCRIVEL_FUZZ_FORMAT is Doc, Xls or Ppt. The input is
// read as such a file with its pictures handed over.
#define SCRIVEL_MAKE(format) scrivel::Make##format##ContentParser
#define SCRIVEL_MAKE_FOR(format) SCRIVEL_MAKE(format)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static scrivel::testing::RecordingLogger log;
  static scrivel::COcrContentParser picture(".", &log, std::make_unique<scrivel::testing::FakeRecognizer>(
                                                          std::vector<std::string>{"line"}));
  static auto parser = SCRIVEL_MAKE_FOR(SCRIVEL_FUZZ_FORMAT)(&picture, &log);
  log.lines.clear();
  static_cast<scrivel::ContentParser*>(parser.get())
      ->SetFile(scrivel::fuzz::WriteInput(data, size, ".office97"), scrivel::SCRIVEL_FUZZ_FORMAT);
  scrivel::fuzz::Drain(*parser, true);
  return 0;
}
