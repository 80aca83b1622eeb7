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
  static std::string GuessCodePage(const char* data, size_t size);
  // Writes converted text and a NUL into out; returns the bytes written.
  size_t Read(char* out, size_t capacity);
  bool Status() const { return status_; }
  void Close();

 private:
  // Flushes a converter that holds back its last character; false while
  // the output has no room for it yet.
  bool Flush(char** out, size_t* space);
  bool Open(const std::string& path, const std::string* charset);

  Logger* logger_;
  int fd_ = -1;
  bool status_ = false;
  iconv_t converter_ = reinterpret_cast<iconv_t>(-1);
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
