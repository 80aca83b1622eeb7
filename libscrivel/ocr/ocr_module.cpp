// Entry of libscrivel_ocr.so, the OCR module that libscrivel loads on the
// first picture (ocr/ocr_loader.h). The OCR handle functions are exported too.
#include <new>

#include "ocr/ocr_loader.h"
#include "ocr/ocr_parser.h"

extern "C" __attribute__((visibility("default"))) scrivel::PictureRecognizer* ScrivelOcr_Create(
    const char* model_dir, scrivel::Logger* logger) {
  return new (std::nothrow) scrivel::OcrParser(model_dir, logger);
}
