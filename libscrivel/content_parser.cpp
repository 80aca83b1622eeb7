#include "content_parser.h"

#include <cstdio>
#include <cstring>

namespace scrivel {

bool ContentParser::ParserFromBuf(const uint8_t*, uint32_t) { return false; }

void ContentParser::GetOcrBuf(uint8_t**, uint32_t*) {}

bool ContentParser::RemoveFile() { return std::remove(path_.c_str()) == 0; }

bool LeavesLineOpen(const char* chunk) {
  if (chunk == nullptr || *chunk == '\0') return false;
  return chunk[std::strlen(chunk) - 1] != '\n';
}

namespace {

// The picture's next line, after a line feed when the host left its line open.
const char* PictureLine(ContentParser* picture, bool* open_line) {
  if (open_line != nullptr && *open_line) {
    *open_line = false;
    return "\n";
  }
  return picture->GetText();
}

}  // namespace

const char* NextPictureText(bool ocr, ContentParser* picture, PictureSource* source, bool* open_line) {
  if (picture->Status()) return PictureLine(picture, open_line);
  if (!ocr || !picture->CanRecognize() || !source->HaveImages()) return nullptr;
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  picture->GetOcrBuf(&buffer, &size);
  int64_t count = source->GetImage(buffer, size);
  if (count > 0 && count <= size && picture->ParserFromBuf(buffer, static_cast<uint32_t>(count))) {
    return PictureLine(picture, open_line);
  }
  return nullptr;
}

bool PicturesPending(bool ocr, ContentParser* picture, PictureSource* source) {
  if (!ocr) return false;
  return picture->Status() || (picture->CanRecognize() && source->HaveImages());
}

}  // namespace scrivel
