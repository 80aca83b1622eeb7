// PDF text, one chunk per page, then the embedded images as BMP files.
#pragma once

#include <memory>
#include <string>

#include "content_parser.h"
#include "pdf/fpdf_layer.h"

namespace scrivel {

class PDFParser : public PictureSource, private util::NonCopyable {
 public:
  static constexpr int kPageUnits = 20480;

  explicit PDFParser(Logger* logger) : logger_(logger) {}
  ~PDFParser() override { Close(); }

  bool ParsePdfFile(const std::string& path);
  bool GetPageText(std::string& out);
  bool Status() const { return text_status_; }
  bool HaveImages() override;
  int64_t GetImage(uint8_t* buffer, uint32_t size) override;
  void NextImage();
  int64_t DumpBMPFile(pdf::FPDF_BITMAP bitmap, uint8_t* buffer, uint32_t size);
  void Close();

 private:
  void NextTextPage();

  Logger* logger_;
  pdf::FPDF_DOCUMENT document_ = nullptr;
  int32_t page_count_ = 0;
  int32_t text_page_ = 0;
  int32_t image_page_ = 0;
  int32_t image_object_ = 0;
  bool text_status_ = false;
  bool image_status_ = false;
  // The first image is looked for only when someone asks: a reader that never
  // hands pictures over does not pay for scanning every page for them.
  bool image_located_ = false;
};

class CPdfContentParser : public ContentParser {
 public:
  CPdfContentParser(ContentParser* picture, Logger* logger)
      : reader_(std::make_unique<PDFParser>(logger)), picture_(picture) {}

  bool Parse(bool ocr) override;
  const char* GetText() override;
  bool Status() override;
  void Close() override;

 private:
  std::unique_ptr<PDFParser> reader_;
  ContentParser* picture_;
  std::string page_text_;
};

// UTF-16 units to UTF-8; false on a surrogate without its partner.
bool Utf16ToUtf8(const unsigned short* units, size_t count, std::string& out);

}  // namespace scrivel
