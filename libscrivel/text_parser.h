// Plain text in any common character set, handed back as UTF-8 chunks.
#pragma once

#include <iconv.h>

#include <memory>
#include <string>

#include "content_parser.h"

namespace scrivel {

class TextParser : private util::NonCopyable {
 public:
  explicit TextParser(Logger* logger) : logger_(logger) {}
  virtual ~TextParser();

  bool ParseText(const std::string& path);
  // ParseText with the character set given instead of guessed.
  bool ParseTextAs(const std::string& path, const std::string& charset);
  // The character-set name for a sample; "utf-8" when the detector has none.
  // Names the converter's superset of a family, as real files carry vendor
  // characters the strict sets lack (Shift_JIS is read as CP932).
  static std::string GuessCodePage(const char* data, size_t size);
  // Writes converted text and a NUL into out; returns the bytes written. An
  // invalid sequence becomes U+FFFD and reading goes on; a NUL character is
  // dropped, as a chunk ends at its first NUL.
  size_t Read(char* out, size_t capacity);
  bool Status() const { return status_; }
  void Close();

 private:
  // Flushes a converter that holds back its last character; false while
  // the output has no room for it yet.
  bool Flush(char** out, size_t* space);
  bool Open(const std::string& path, const std::string* charset);
  bool UseCharset(const std::string& name);
  // A file whose sample was ASCII is guessed again at its first other byte,
  // which block holds at the file offset given.
  void Reguess(const char* block, size_t size, off_t offset);
  // Replaces the invalid sequence at the head of the input with U+FFFD.
  void Replace(char** in, size_t* pending, char** out, size_t* space);

  Logger* logger_;
  int fd_ = -1;
  bool status_ = false;
  iconv_t converter_ = reinterpret_cast<iconv_t>(-1);
  std::string charset_;
  size_t unit_ = 1;        // bytes an invalid sequence is skipped by
  bool reguess_ = false;   // the sample was ASCII: guess at the first other byte
  bool reported_ = false;  // an invalid sequence was logged for this file
  off_t offset_ = 0;       // file position of the descriptor
};

class CPlainTextContentParser : public ContentParser {
 public:
  static constexpr size_t kChunkSize = 16384;

  explicit CPlainTextContentParser(Logger* logger)
      : text_(std::make_unique<TextParser>(logger)), chunk_(new char[kChunkSize]) {}
  ~CPlainTextContentParser() override { text_->Close(); }

  bool Parse(bool ocr) override;
  const char* GetText() override;
  bool Status() override { return text_->Status(); }
  void Close() override { text_->Close(); }

 private:
  std::unique_ptr<TextParser> text_;
  std::unique_ptr<char[]> chunk_;
};

}  // namespace scrivel
