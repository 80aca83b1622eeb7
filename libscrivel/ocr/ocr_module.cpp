// Entry of libscrivel_ocr.so, the OCR module that libscrivel loads on the
// first picture (ocr/ocr_loader.h). The OCR handle functions are exported too.
#include <new>

#include "ocr/ocr_loader.h"
#include "ocr/ocr_parser.h"

extern "C" __attribute__((visibility("default"))) scrivel::PictureRecognizer* ScrivelOcr_Create(
    const char* model_dir, scrivel::Logger* logger) {
  // Nothing may leave the module as an exception: no memory gives no recogniser.
  try {
    return new scrivel::OcrParser(model_dir, logger);
  } catch (...) {
    return nullptr;
  }
}
