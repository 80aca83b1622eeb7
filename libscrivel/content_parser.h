// Common base of every content parser: path, file type and OCR flag.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "scrivel/scrivel.h"
#include "util.h"

namespace scrivel {

class ContentParser : public IContentParser, private util::NonCopyable {
 public:
  FileType GetFileType() const override { return file_type_; }
  bool ParserFromBuf(const uint8_t* data, uint32_t length) override;
  void GetOcrBuf(uint8_t** buffer, uint32_t* size) override;
  bool RemoveFile() override;

  // Set by whoever hands the parser out for a file.
  void SetFile(const std::string& path, FileType type) {
    path_ = path;
    file_type_ = type;
  }
  const std::string& path() const { return path_; }
  // Whether pictures handed over can yield text at all; hosts do not render
  // pictures for a picture parser that has no recogniser.
  virtual bool CanRecognize() const { return false; }

 protected:
  std::string path_;
  FileType file_type_ = Unrecognized;
  bool ocr_ = false;
};

// A document reader that can hand its embedded pictures over: the host side
// of the picture hand-off.
class PictureSource {
 public:
  virtual ~PictureSource() = default;
  virtual bool HaveImages() = 0;
  // Writes the next picture into buffer; moves on whatever the outcome.
  virtual int64_t GetImage(uint8_t* buffer, uint32_t size) = 0;

  // Whether a picture of exactly these bytes was handed over before in this
  // document; remembers it. A picture met again (a logo on every page, one
  // image part listed twice) is recognised once a document. By SHA-256, so
  // that no crafted picture passes for another and keeps its text unread.
  bool SeenBefore(const uint8_t* data, size_t size);
  // Forgets the pictures met: as a document starts, and after its last one.
  void ForgetPictures() { seen_.clear(); }

 private:
  std::set<std::array<uint8_t, 32>> seen_;
};

// Whether a chunk leaves its line open: its last words would run into the
// first of whatever part comes next.
bool LeavesLineOpen(const char* chunk);

// Steps 2 and 3 of a host's GetText once its own text is exhausted. When
// open_line is set (the host's text did not end its line), the first line of
// a picture is preceded by a line feed of its own and open_line is cleared.
const char* NextPictureText(bool ocr, ContentParser* picture, PictureSource* source, bool* open_line = nullptr);
// A host's Status once its own text is exhausted.
bool PicturesPending(bool ocr, ContentParser* picture, PictureSource* source);

}  // namespace scrivel
