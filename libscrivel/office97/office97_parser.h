// Word, PowerPoint and Excel 97-2003 documents: the content parser that turns
// a format parser's pieces of text, then its pictures, into chunks; and the
// pieces the three format parsers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "cfb/ole_stream.h"
#include "content_parser.h"

namespace scrivel {

namespace util {

// Calls the callable once when the scope ends, also during unwinding.
class ScopeGuard : private NonCopyable {
 public:
  explicit ScopeGuard(std::function<void()> fn) : fn_(std::move(fn)) {}
  virtual ~ScopeGuard() { fn_(); }

 private:
  std::function<void()> fn_;
};

}  // namespace util

// One document format of the 97-2003 family. After every GetText or
// GetPicture, whatever it returned, the parser has moved on.
class IOffice97Parser {
 public:
  virtual bool HaveText() const = 0;
  virtual bool HavePictures() const = 0;
  virtual void Close() = 0;
  // Opens and indexes the file; false (logged, closed) when it cannot.
  virtual bool Parse(const std::filesystem::path& path) = 0;
  // Appends the next piece of text as UTF-8; false when nothing was appended.
  virtual bool GetText(std::string& out) = 0;
  // Copies the next picture into buf; 0 when none, too long or unreadable.
  virtual size_t GetPicture(char* buf, size_t len) = 0;
  virtual ~IOffice97Parser() = default;
};

// Little-endian value at p, which need not be aligned.
template <typename T>
T LoadLe(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// What the three format parsers share: the flags, the logger (not owned) and
// the compound-file reader, opened on one file from Parse to Close.
class Office97Format : public IOffice97Parser, private util::NonCopyable {
 public:
  bool HaveText() const override { return have_text_; }
  bool HavePictures() const override { return have_pictures_; }

 protected:
  explicit Office97Format(Logger* logger) : logger_(logger) {}
  // An entry of the root storage that marks an older form of the format
  // (Word 6/95, Excel 5/95, PowerPoint 95), which is not read.
  struct OlderForm {
    const char* entry;
    const char* what;
  };
  // Opens path and finds its main stream. A missing one is FileCorrupted,
  // unless an entry of an older form is there: then the error names it.
  std::unique_ptr<CFB::COMPOUND_FILE_ENTRY> OpenStream(const std::filesystem::path& path, const char* name,
                                                     std::initializer_list<OlderForm> older = {});
  // The error for a document of an older form than 97-2003, and its throw.
  static std::string OlderFormText(const char* what);
  [[noreturn]] static void RefuseOlderForm(const char* what);
  // Another stream of the root storage, or none.
  std::unique_ptr<CFB::COMPOUND_FILE_ENTRY> FindStream(const char* name);
  // Ends a failed Parse: closes, logs why and answers false.
  bool ParseFailed(const std::filesystem::path& path, const std::exception& e);

  Logger* logger_;
  bool have_text_ = false;
  bool have_pictures_ = false;
  CFB::OleStream reader_;
  uint32_t root_child_ = CFB::kNoStream;
};

// The content parser of the three formats: own text first, then pictures.
// Owns the format parser; borrows the picture parser.
class Office97Parser : public ContentParser, private PictureSource {
 public:
  Office97Parser(std::unique_ptr<IOffice97Parser> format, ContentParser* picture)
      : format_(std::move(format)), picture_(picture) {}

  bool Parse(bool ocr) override;
  const char* GetText() override;
  bool Status() override;
  void Close() override;

 private:
  bool HaveImages() override { return format_->HavePictures(); }
  int64_t GetImage(uint8_t* buffer, uint32_t size) override;

  std::string chunk_;
  bool open_line_ = false;  // the last chunk of text did not end its line
  std::unique_ptr<IOffice97Parser> format_;
  ContentParser* picture_;
};

// Where one block of an OfficeArt picture store keeps its picture.
struct BlipLocation {
  int64_t offset = 0;  // from the block's start (kind 0, 1); absolute in the delay stream (kind 2)
  int64_t size = 0;    // picture bytes (kind 0, 2); record length (kind -1, 1)
  int32_t kind = -1;   // -1 not a picture record, 0 taken, 1 not taken, 2 taken from the delay stream
};

namespace OfficeArtHelper {
// Reads one picture-store block (a store entry or a bare picture record) from
// where the reader stands. Throws FileCorrupted for an entry whose fixed part
// overruns it and for a picture record too short for its own header.
BlipLocation ExtractPictureFromBStoreBlock(CFB::OLEReader* reader, const CFB::COMPOUND_FILE_ENTRY* delay);
}  // namespace OfficeArtHelper

// OfficeArt record types.
inline constexpr uint16_t kArtDggContainer = 0xF000;
inline constexpr uint16_t kArtBStoreContainer = 0xF001;
inline constexpr uint16_t kArtFBSE = 0xF007;

// An 8-byte OfficeArt record header.
struct ArtHeader {
  uint16_t ver_instance = 0;
  uint16_t type = 0;
  uint32_t length = 0;
};
ArtHeader ReadArtHeader(CFB::OLEReader* reader);

// A picture lying in one stream of the compound file.
struct StoredPicture {
  const CFB::COMPOUND_FILE_ENTRY* stream = nullptr;
  int64_t offset = 0;
  int64_t size = 0;
};

// Walks a list of pictures for GetPicture of the Word and PowerPoint parsers.
class StoredPictures {
 public:
  void Add(const StoredPicture& p) { list_.push_back(p); }
  void Clear() {
    list_.clear();
    next_ = 0;
  }
  bool Empty() const { return list_.empty(); }
  size_t Count() const { return list_.size(); }
  bool Contains(const CFB::COMPOUND_FILE_ENTRY* stream, int64_t offset) const;
  // Copies the current picture (when it fits) and moves on; a read error
  // drops the remaining pictures. what names the format in the log line.
  size_t Copy(CFB::OleStream& reader, char* buf, size_t len, bool& have, Logger* logger, const char* what);
  const std::vector<StoredPicture>& list() const { return list_; }

 private:
  std::vector<StoredPicture> list_;
  size_t next_ = 0;
};

// 8-bit text (Windows-1252) appended as UTF-8, up to the first zero byte.
void AppendCp1252(const char* bytes, size_t n, std::string& out);
// UTF-16LE bytes appended as UTF-8, up to the first zero unit; an unpaired
// surrogate throws std::range_error.
void AppendUtf16Le(const char* bytes, size_t units, std::string& out);

}  // namespace scrivel
