#include "ocr/ocr_parser.h"

#include <exception>

namespace scrivel {

OcrParser::OcrParser(const char* model_dir, Logger* logger)
    : logger_(logger), recognition_(std::make_unique<GeneralOCR>(model_dir ? model_dir : "")) {
  ready_ = recognition_->InitModel() == 0;
  if (!ready_) SCRIVEL_LOG(logger_, Err, "failed to init ocr model");
}

OcrParser::~OcrParser() = default;

bool OcrParser::ParseFromBuf(const uint8_t* data, uint32_t length) {
  if (!ready_) return false;
  try {
    return recognition_->Parse(data, length) == 0;
  } catch (const std::exception&) {
    SCRIVEL_LOG(logger_, Info, "failed ocr from buffer");
    return false;
  }
}

int OcrParser::GetResultCount() { return ready_ ? recognition_->GetResultCount() : 0; }

const char* OcrParser::GetItemText(int index) {
  if (!ready_) return nullptr;
  try {
    line_.clear();
    if (const char* text = recognition_->GetResultItem(index)) line_ += text;
    line_ += '\n';
    return line_.c_str();
  } catch (const std::exception&) {
    SCRIVEL_LOG(logger_, Info, "failed ocr for get item text");
    return nullptr;
  }
}

std::unique_ptr<PictureRecognizer> MakePictureRecognizer(const char* model_dir, Logger* logger) {
  auto parser = std::make_unique<OcrParser>(model_dir, logger);
  if (!parser->ready()) return nullptr;
  return parser;
}

}  // namespace scrivel
