#include "fuzz_file.h"
#include "pdf/pdf_parser.h"
#include "test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static scrivel::testing::RecordingLogger log;
  static scrivel::COcrContentParser picture(".", &log, std::make_unique<scrivel::testing::FakeRecognizer>(
                                                          std::vector<std::string>{"line"}));
  static scrivel::CPdfContentParser parser(&picture, &log);
  log.lines.clear();
  parser.SetFile(scrivel::fuzz::WriteInput(data, size, ".pdf"), scrivel::Pdf);
  scrivel::fuzz::Drain(parser, true);
  return 0;
}
