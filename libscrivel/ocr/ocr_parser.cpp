#include "ocr/ocr_parser.h"

#include <exception>

#include "ocr/ocr_loader.h"

namespace scrivel {

OcrParser::OcrParser(const char* model_dir, Logger* logger)
    : logger_(logger), model_dir_(model_dir != nullptr ? model_dir : "") {}

OcrParser::~OcrParser() = default;

bool OcrParser::Load() {
  if (tried_) return recognition_ != nullptr;
  tried_ = true;
  auto recognition = std::make_unique<GeneralOCR>(model_dir_);
  if (recognition->InitModel() != 0) {
    SCRIVEL_LOG(logger_, Err, "failed to load the ocr models from %s: pictures give no text", model_dir_.c_str());
    return false;
  }
  recognition_ = std::move(recognition);
  return true;
}

bool OcrParser::ParseFromBuf(const uint8_t* data, uint32_t length) {
  if (!Load()) return false;
  try {
    return recognition_->Parse(data, length) == 0;
  } catch (const std::exception& e) {
    SCRIVEL_LOG(logger_, Info, "failed ocr from buffer");
    SCRIVEL_LOG(logger_, Debug, "ocr error: %s", e.what());
    return false;
  }
}

int OcrParser::GetResultCount() { return recognition_ ? recognition_->GetResultCount() : 0; }

const char* OcrParser::GetItemText(int index) {
  if (!recognition_) return nullptr;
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
  const std::string dir = model_dir != nullptr ? model_dir : "";
  if (!HaveModelFiles(dir)) {
    SCRIVEL_LOG(logger, Err, "failed to init ocr model: %s lacks det.model, rec.model or orient.model", dir.c_str());
    return nullptr;
  }
  return std::make_unique<OcrParser>(model_dir, logger);
}

}  // namespace scrivel
