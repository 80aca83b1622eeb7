/*
 * Runs each input through one long-lived PDF parser with its time and memory bounds set
 * beforehand.
 */
#include <cstdlib>

#include "fuzz_file.h"
#include "pdf/pdf_parser.h"
#include "test_support.h"

// The bounds go into the environment once, before the parser is built. The final 0 tells setenv
// not to overwrite, so a value already present when the process starts wins over 2000 or 64.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small bounds keep inputs that meet them quick and within the fuzzer's memory.
  static const bool bounded = setenv("SCRIVEL_PDF_TIME_BUDGET_MS", "2000", 0) == 0 &&
                              setenv("SCRIVEL_PDF_MEMORY_MB", "64", 0) == 0;
  (void)bounded;
  static scrivel::testing::RecordingLogger log;
  static scrivel::COcrContentParser picture(".", &log, std::make_unique<scrivel::testing::FakeRecognizer>(
                                                          std::vector<std::string>{"line"}));
  static scrivel::CPdfContentParser parser(&picture, &log);
  log.lines.clear();
  parser.SetFile(scrivel::fuzz::WriteInput(data, size, ".pdf"), scrivel::Pdf);
  scrivel::fuzz::Drain(parser, true);
  return 0;
}
