#include "ocr/ocr_content_parser.h"

#include <unistd.h>

#include <cstdio>
#include <new>
#include <vector>

namespace scrivel {

COcrContentParser::COcrContentParser(const char* model_dir, Logger* logger,
                                     std::unique_ptr<PictureRecognizer> recognizer)
    : logger_(logger),
      recognizer_(std::move(recognizer)),
      // calloc: zero pages cost no memory until a picture is written into them.
      buffer_(static_cast<uint8_t*>(std::calloc(kBufferSize, 1))) {
  if (!buffer_) throw std::bad_alloc();
  if (!recognizer_) SCRIVEL_LOG(logger_, Debug, "no picture recogniser for models in %s", model_dir);
}

COcrContentParser::~COcrContentParser() { Close(); }

void COcrContentParser::Reset() {
  result_count_ = 0;
  next_line_ = -1;
}

bool COcrContentParser::Parse(bool ocr) {
  ocr_ = ocr;
  Reset();
  if (!ocr) return true;
  return ParseFile();
}

bool COcrContentParser::ParseFile() {
  if (!recognizer_) return false;
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  // As every parser: a FIFO or device named like a picture is refused, not waited on.
  const char* error = nullptr;
  file_ = util::OpenRegularStream(path_.c_str(), &error);
  if (file_ == nullptr) {
    SCRIVEL_LOG(logger_, Info, "failed to open file %s, error: %s", path_.c_str(), error);
    return false;
  }
  // Pictures beyond the hand-off buffer's size are not read whole.
  // An empty file goes to the recogniser too, which refuses it with a message.
  size_t n = std::fread(buffer_.get(), 1, kBufferSize, file_);
  if (!recognizer_->ParseFromBuf(buffer_.get(), static_cast<uint32_t>(n))) return false;
  result_count_ = recognizer_->GetResultCount();
  next_line_ = result_count_ - 1;
  return true;
}

bool COcrContentParser::ParserFromBuf(const uint8_t* data, uint32_t length) {
  Reset();
  if (!recognizer_ || data == nullptr || !recognizer_->ParseFromBuf(data, length)) return false;
  result_count_ = recognizer_->GetResultCount();
  next_line_ = result_count_ - 1;
  return true;
}

const char* COcrContentParser::GetText() {
  if (next_line_ < 0) return nullptr;
  int index = next_line_--;
  return recognizer_->GetItemText(index);
}

void COcrContentParser::Close() {
  Reset();
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

void COcrContentParser::GetOcrBuf(uint8_t** buffer, uint32_t* size) {
  *buffer = buffer_.get();
  *size = kBufferSize;
}

}  // namespace scrivel
