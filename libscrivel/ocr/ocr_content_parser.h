// Picture parser: content parser for picture files and the recogniser that
// document parsers lend their embedded pictures to.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "content_parser.h"

namespace scrivel {

// What the picture parser needs of a text recogniser. The neural-network
// recogniser plugs in here; without one, pictures yield nothing.
class PictureRecognizer : public util::Frozen {
 public:
  // Recognises an encoded picture file held in memory.
  virtual bool ParseFromBuf(const uint8_t* data, uint32_t length) = 0;
  virtual int GetResultCount() = 0;
  // The line at index followed by a line feed; valid until the next call.
  virtual const char* GetItemText(int index) = 0;
};

class COcrContentParser : public ContentParser {
 public:
  static constexpr uint32_t kBufferSize = 20971520;

  COcrContentParser(const char* model_dir, Logger* logger, std::unique_ptr<PictureRecognizer> recognizer = nullptr);
  ~COcrContentParser() override;

  bool Parse(bool ocr) override;
  const char* GetText() override;
  bool Status() override { return next_line_ >= 0; }
  void Close() override;
  bool ParserFromBuf(const uint8_t* data, uint32_t length) override;
  void GetOcrBuf(uint8_t** buffer, uint32_t* size) override;
  bool CanRecognize() const override { return recognizer_ != nullptr; }

 private:
  bool ParseFile();
  void Reset();

  Logger* logger_;
  std::unique_ptr<PictureRecognizer> recognizer_;
  int32_t result_count_ = 0;
  int32_t next_line_ = -1;
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> buffer_;
  FILE* file_ = nullptr;
};

}  // namespace scrivel
