// The picture parser on arbitrary bytes handed over as an embedded picture:
// header checks, OpenCV's decoders, conversion, detection and recognition
// with the real models.
#include "ocr/ocr_parser.h"
#include "test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static scrivel::testing::RecordingLogger log;
  static scrivel::COcrContentParser picture(SCRIVEL_MODEL_DIR, &log,
                                            scrivel::MakePictureRecognizer(SCRIVEL_MODEL_DIR, &log));
  log.lines.clear();
  if (size > scrivel::COcrContentParser::kBufferSize) return 0;
  uint8_t* buffer = nullptr;
  uint32_t capacity = 0;
  picture.GetOcrBuf(&buffer, &capacity);
  std::copy(data, data + size, buffer);
  if (picture.ParserFromBuf(buffer, static_cast<uint32_t>(size))) {
    for (int guard = 0; picture.Status() && guard < 1000; ++guard) picture.GetText();
  }
  picture.Close();
  return 0;
}
