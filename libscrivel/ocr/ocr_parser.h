// The picture recogniser behind the picture parser: loads the models once and
// turns recognised lines into chunks. Never copied or moved.
#pragma once

#include <memory>
#include <string>

#include "ocr/general_ocr.h"
#include "ocr/ocr_content_parser.h"

namespace scrivel {

class OcrParser : public PictureRecognizer {
 public:
  OcrParser(const char* model_dir, Logger* logger);
  ~OcrParser() override;

  bool ready() const { return ready_; }
  bool ParseFromBuf(const uint8_t* data, uint32_t length) override;
  int GetResultCount() override;
  const char* GetItemText(int index) override;

 private:
  Logger* logger_;
  bool ready_ = false;
  std::unique_ptr<GeneralOCR> recognition_;
  std::string line_;
};

// The recogniser for a model folder, or null (after logging why) when its
// models cannot be loaded.
std::unique_ptr<PictureRecognizer> MakePictureRecognizer(const char* model_dir, Logger* logger);

}  // namespace scrivel
