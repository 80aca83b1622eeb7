/*
 * Tries the code page guess on the raw bytes, then reads the same bytes as a text file through one
 * long-lived parser.
 */
#include "fuzz_file.h"
#include "test_support.h"
#include "text_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static scrivel::testing::RecordingLogger log;
  static scrivel::CPlainTextContentParser parser(&log);
  log.lines.clear();
  scrivel::TextParser::GuessCodePage(reinterpret_cast<const char*>(data), size);
  parser.SetFile(scrivel::fuzz::WriteInput(data, size, ".txt"), scrivel::Text);
  scrivel::fuzz::Drain(parser, true);
  return 0;
}
