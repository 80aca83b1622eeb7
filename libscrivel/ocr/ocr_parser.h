// The picture recogniser behind the picture parser: loads the models on the
// first picture that needs them, once for the life of the recogniser (the
// parser object's, so once per process for the scanning service), and turns
// recognised lines into chunks. Never copied or moved.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "ocr/general_ocr.h"
#include "ocr/ocr_content_parser.h"

namespace scrivel {

class OcrParser : public PictureRecognizer {
 public:
  // Loads nothing yet: a run without pictures never pays for the models.
  OcrParser(const char* model_dir, Logger* logger);
  ~OcrParser() override;

  // Whether the models have been loaded (by the first picture).
  bool loaded() const { return recognition_ != nullptr; }
  // Loads the models now, when no picture has yet; whether they are loaded.
  bool ready() { return Load(); }
  // Recognises the picture file at path, read whole (at most the picture
  // parser's buffer size); FIFOs and devices are refused, not waited on. The
  // file stays open until Close.
  bool ParseFile(const std::string& path);
  void Close();
  bool ParseFromBuf(const uint8_t* data, uint32_t length) override;
  int GetResultCount() override;
  const char* GetItemText(int index) override;

 private:
  // Loads the models on first use; false (logged once) when they cannot be.
  bool Load();

  Logger* logger_;
  std::string model_dir_;
  bool tried_ = false;
  std::unique_ptr<GeneralOCR> recognition_;  // set once the models loaded
  std::FILE* file_ = nullptr;                // the picture file ParseFile opened
  std::string line_;
};

// The recogniser for a model folder, in this process (the library reaches it
// through MakeOcrRecognizer), or null (after logging why) when the folder
// lacks its model files. The models themselves load on first use.
std::unique_ptr<PictureRecognizer> MakePictureRecognizer(const char* model_dir, Logger* logger);

}  // namespace scrivel
