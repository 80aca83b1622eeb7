/*
 * Feeds each input to one long-lived OOXML parser as a Docx, Pptx or Xlsx package.
 */
#include "fuzz_file.h"
#include "ooxml_parser.h"
#include "test_support.h"

// The last byte picks the package kind; the rest is the package.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static scrivel::testing::RecordingLogger log;
  static scrivel::COcrContentParser picture(".", &log, std::make_unique<scrivel::testing::FakeRecognizer>(
                                                          std::vector<std::string>{"line"}));
  static scrivel::COOXmlContentParser parser(&picture, &log);
  // The kind is read from data[size - 1], which an empty input does not have.
  if (size == 0) return 0;
  static const scrivel::FileType kinds[] = {scrivel::Docx, scrivel::Pptx, scrivel::Xlsx};
  log.lines.clear();
  // The name ends in .docx for every kind; a last byte of 7 gives 7 % 3 = 1, so Pptx.
  parser.SetFile(scrivel::fuzz::WriteInput(data, size - 1, ".docx"), kinds[data[size - 1] % 3]);
  scrivel::fuzz::Drain(parser, true);
  return 0;
}
