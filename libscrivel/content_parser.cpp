#include "content_parser.h"

#include <cstdio>

namespace scrivel {

bool ContentParser::ParserFromBuf(const uint8_t*, uint32_t) { return false; }

void ContentParser::GetOcrBuf(uint8_t**, uint32_t*) {}

bool ContentParser::RemoveFile() { return std::remove(path_.c_str()) == 0; }

const char* NextPictureText(bool ocr, ContentParser* picture, PictureSource* source) {
  if (picture->Status()) return picture->GetText();
  if (!ocr || !picture->CanRecognize() || !source->HaveImages()) return nullptr;
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  picture->GetOcrBuf(&buffer, &size);
  int64_t count = source->GetImage(buffer, size);
  if (count > 0 && count <= size && picture->ParserFromBuf(buffer, static_cast<uint32_t>(count))) {
    return picture->GetText();
  }
  return nullptr;
}

bool PicturesPending(bool ocr, ContentParser* picture, PictureSource* source) {
  if (!ocr) return false;
  return picture->Status() || (picture->CanRecognize() && source->HaveImages());
}

}  // namespace scrivel
