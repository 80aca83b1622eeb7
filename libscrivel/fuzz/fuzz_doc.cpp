/*
 * Each input becomes a file that one parser, kept for the life of the process, reads from SetFile
 * through Drain's Parse, GetText and Close.
 */
#include "fuzz_file.h"
#include "office97/office97_factory.h"
#include "test_support.h"

// The input as a doc file, read with pictures handed over.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static scrivel::testing::RecordingLogger log;
  static scrivel::COcrContentParser picture(".", &log, std::make_unique<scrivel::testing::FakeRecognizer>(
                                                          std::vector<std::string>{"line"}));
  // Built after log and picture, whose addresses it receives; statics are destroyed in reverse
  // order, so both outlive it.
  static auto parser = scrivel::MakeDocContentParser(&picture, &log);
  log.lines.clear();
  static_cast<scrivel::ContentParser*>(parser.get())->SetFile(scrivel::fuzz::WriteInput(data, size, ".doc"),
                                                              scrivel::Doc);
  scrivel::fuzz::Drain(*parser, true);
  return 0;
}
