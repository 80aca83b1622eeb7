// The parser object: one content parser per document family.
#pragma once

#include <memory>
#include <string>

#include "archive/archive_content_parser.h"
#include "content_parser.h"
#include "file_type_parser.h"
#include "ocr/ocr_content_parser.h"

namespace scrivel {

// The text of one document is cut at this many bytes: a small package can
// expand into far more text than any caller can hold or send on.
// SCRIVEL_TEXT_LIMIT_MB overrides it for every document.
inline constexpr uint64_t kDefaultTextLimit = 32ull << 20;
uint64_t TextLimitFromEnvironment();

// The caller's logger, counting the errors: a document during which a reader
// logged one did not give all its text.
class CountingLogger : public Logger {
 public:
  explicit CountingLogger(Logger* inner) : inner_(inner) {}
  void Fault(const char* m) override { inner_->Fault(m); }
  void Err(const char* m) override {
    if (m != nullptr) ++errors_;
    inner_->Err(m);
  }
  void Notice(const char* m) override { inner_->Notice(m); }
  void Info(const char* m) override { inner_->Info(m); }
  void Debug(const char* m) override { inner_->Debug(m); }
  uint64_t errors() const { return errors_; }

 private:
  Logger* inner_;
  uint64_t errors_ = 0;
};

// What GetParserObjectOfType hands out: the document's own parser, with its
// text counted and cut at the limit (on a UTF-8 boundary, with one log line).
class CappedContentParser : public IContentParser, private util::NonCopyable {
 public:
  explicit CappedContentParser(CountingLogger* logger) : logger_(logger) {}
  void Reset(ContentParser* inner, uint64_t limit) {
    inner_ = inner;
    limit_ = limit;
    given_ = 0;
    cut_ = false;
  }

  bool Parse(bool ocr) override;
  const char* GetText() override;
  bool Status() override;
  void Close() override;
  FileType GetFileType() const override { return inner_->GetFileType(); }
  bool ParserFromBuf(const uint8_t* data, uint32_t length) override { return inner_->ParserFromBuf(data, length); }
  void GetOcrBuf(uint8_t** buffer, uint32_t* size) override { inner_->GetOcrBuf(buffer, size); }
  bool RemoveFile() override { return inner_->RemoveFile(); }
  // No reader logged an error since Parse, and the text was not cut.
  bool complete() const { return !cut_ && logger_->errors() == errors_at_parse_; }

 private:
  const char* Next();

  CountingLogger* logger_;
  uint64_t errors_at_parse_ = 0;
  ContentParser* inner_ = nullptr;
  uint64_t limit_ = kDefaultTextLimit;
  uint64_t given_ = 0;
  bool cut_ = false;
  std::string tail_;  // the last chunk, cut to fit
};

class CFileParser : public IFileParser, private util::NonCopyable {
 public:
  // logger may be null: a StdLogger is then owned. recognizer is the picture
  // recogniser, if any.
  CFileParser(const char* model_dir, const char* archive_dir, Logger* logger,
              std::unique_ptr<PictureRecognizer> recognizer = nullptr);
  ~CFileParser() override;

  IContentParser* GetParserObject(const char* path) override;
  // Reads the file at path as a document of the given type, whatever its
  // name, with the text of the document bounded (CappedContentParser).
  IContentParser* GetParserObjectOfType(const char* path, FileType type);
  void SetDecompressionLevel(int32_t level) override {
    decompression_budget_ = level - 1;
    archive_->SetDecompressionLevel(level);
  }
  FileType GetFileType(const char* path) override { return type_parser_->GetFileType(path); }
  IContentParser* GetContentParser(FileType type) override;

  int32_t decompression_budget() const { return decompression_budget_; }

 private:
  std::unique_ptr<Logger> owned_logger_;
  std::unique_ptr<CountingLogger> counting_logger_;  // wraps the caller's logger or owned_logger_
  std::unique_ptr<IFileTypeParser> type_parser_;
  std::unique_ptr<ContentParser> picture_;
  std::unique_ptr<ContentParser> xls_;
  std::unique_ptr<ContentParser> ppt_;
  std::unique_ptr<ContentParser> doc_;
  std::unique_ptr<ContentParser> ooxml_;
  std::unique_ptr<ContentParser> pdf_;
  std::unique_ptr<ContentParser> text_;
  std::unique_ptr<C7zipContentParser> archive_;  // borrows the others, so goes first
  std::unique_ptr<CappedContentParser> capped_;
  std::string archive_dir_;
  // Kept for the archive reader, which spends it on nesting.
  int32_t decompression_budget_ = 0;
};

}  // namespace scrivel
