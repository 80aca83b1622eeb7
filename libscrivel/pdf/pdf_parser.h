// PDF text, one chunk per page, then the embedded images as BMP files.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "content_parser.h"
#include "pdf/fpdf_layer.h"

namespace scrivel {

// Bounds on reading one PDF. A decompression bomb or an endless page meets
// them and ends with a logged error; the pages read before keep their text.
// Text never decodes image data; an image is decoded only when what it
// declares fits the memory bound.
struct PdfLimits {
  std::chrono::milliseconds time_budget{60000};
  uint64_t memory_bytes = uint64_t{256} << 20;

  // The defaults, or SCRIVEL_PDF_TIME_BUDGET_MS and SCRIVEL_PDF_MEMORY_MB
  // when they hold positive numbers; read for every document.
  static PdfLimits FromEnvironment();
};

class PDFParser : public PictureSource, private util::NonCopyable {
 public:
  static constexpr int kPageUnits = 20480;

  explicit PDFParser(Logger* logger) : logger_(logger) {}
  ~PDFParser() override { Close(); }

  // pictures false: no picture will be asked for, and the text is read
  // without looking at images at all.
  bool ParsePdfFile(const std::string& path, bool pictures = true);
  bool GetPageText(std::string& out);
  bool Status() const { return text_status_; }
  bool HaveImages() override;
  int64_t GetImage(uint8_t* buffer, uint32_t size) override;
  void NextImage();
  // The bitmap as a BMP file in the buffer; a 32-bit one that does not fit
  // goes as 8-bit grey when that fits. 0 when neither does.
  int64_t DumpBMPFile(pdf::FPDF_BITMAP bitmap, uint8_t* buffer, uint32_t size);
  void Close();

 private:
  void NextTextPage();
  // False, after logging and ending both text and images, once the time
  // budget is spent.
  bool WithinBudget();
  // Logs a page read the layer gave up on; false when reading must stop.
  bool CheckStop(int page);
  // Whether the image may be decoded into a buffer of size bytes; logs why not.
  bool Decodable(pdf::FPDF_PAGEOBJECT object, uint32_t size);
  int64_t DumpGreyBMPFile(const uint8_t* pixels, int stride, int width, int height, uint8_t* buffer);
  // Whether the image object was met before in this document; remembers it.
  bool MetBefore(pdf::FPDF_PAGEOBJECT object);

  Logger* logger_;
  std::string path_;
  PdfLimits limits_;
  std::chrono::steady_clock::time_point deadline_;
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
  // Pages whose text was read and met no image: their pictures are not looked for.
  std::vector<bool> without_images_;
  // The image objects of pages whose text told them all, while they are few
  // in the document: a page whose images were all met before (a logo on
  // every page) is not read again for its pictures.
  static constexpr size_t kMaxNotedObjects = 65536;
  std::map<int32_t, std::vector<std::pair<int, int>>> page_objects_;
  size_t noted_objects_ = 0;
  bool repeats_only_ = false;  // the next page to hand over draws only images met before
  // Whether every image of the page is one met before.
  bool AllMetBefore(int32_t page) const;
  // Image objects handed over (or given up) in this document: one drawn on
  // many pages is decoded once.
  std::set<std::pair<int, int>> images_met_;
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
  bool open_line_ = false;  // the last page's text did not end its line
};

// UTF-16 units to UTF-8; false on a surrogate without its partner.
bool Utf16ToUtf8(const unsigned short* units, size_t count, std::string& out);

}  // namespace scrivel
