// The parser object: one content parser per document family.
#pragma once

#include <memory>
#include <string>

#include "archive/archive_content_parser.h"
#include "content_parser.h"
#include "file_type_parser.h"
#include "ocr/ocr_content_parser.h"

namespace scrivel {

class CFileParser : public IFileParser, private util::NonCopyable {
 public:
  // logger may be null: a StdLogger is then owned. recognizer is the picture
  // recogniser, if any.
  CFileParser(const char* model_dir, const char* archive_dir, Logger* logger,
              std::unique_ptr<PictureRecognizer> recognizer = nullptr);
  ~CFileParser() override;

  IContentParser* GetParserObject(const char* path) override;
  void SetDecompressionLevel(int32_t level) override {
    decompression_budget_ = level - 1;
    archive_->SetDecompressionLevel(level);
  }
  FileType GetFileType(const char* path) override { return type_parser_->GetFileType(path); }
  IContentParser* GetContentParser(FileType type) override;

  int32_t decompression_budget() const { return decompression_budget_; }

 private:
  std::unique_ptr<Logger> owned_logger_;
  std::unique_ptr<IFileTypeParser> type_parser_;
  std::unique_ptr<ContentParser> picture_;
  std::unique_ptr<ContentParser> xls_;
  std::unique_ptr<ContentParser> ppt_;
  std::unique_ptr<ContentParser> doc_;
  std::unique_ptr<ContentParser> ooxml_;
  std::unique_ptr<ContentParser> pdf_;
  std::unique_ptr<ContentParser> text_;
  std::unique_ptr<C7zipContentParser> archive_;  // borrows the others, so goes first
  std::string archive_dir_;
  // Kept for the archive reader, which spends it on nesting.
  int32_t decompression_budget_ = 0;
};

}  // namespace scrivel
