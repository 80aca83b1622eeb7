#include "file_parser.h"

#include <libxml/parser.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "office97/office97_factory.h"
#include "ocr/ocr_loader.h"
#include "ooxml_parser.h"
#include "pdf/fpdf_layer.h"
#include "pdf/pdf_parser.h"
#include "text_parser.h"

namespace scrivel {

uint64_t TextLimitFromEnvironment() {
  const char* text = std::getenv("SCRIVEL_TEXT_LIMIT_MB");
  if (text == nullptr || *text == '\0') return kDefaultTextLimit;
  char* end = nullptr;
  unsigned long long mb = std::strtoull(text, &end, 10);
  if (*end != '\0' || mb == 0) return kDefaultTextLimit;
  return std::min<unsigned long long>(mb, 1ull << 20) << 20;
}

// What callers in other libraries reach: an exception inside a parser ends
// the document, with the text handed out so far kept and the reason logged.
bool CappedContentParser::Parse(bool ocr) {
  given_ = 0;
  cut_ = false;
  errors_at_parse_ = logger_->errors();
  return util::Guarded("failed to parse the document", logger_, false, [&] { return inner_->Parse(ocr); });
}

const char* CappedContentParser::GetText() {
  if (cut_) return nullptr;
  bool thrown = true;
  const char* chunk = util::Guarded("failed to read the document", logger_, static_cast<const char*>(nullptr), [&] {
    const char* next = Next();
    thrown = false;
    return next;
  });
  if (thrown) cut_ = true;  // the rest of the document is not read
  return chunk;
}

bool CappedContentParser::Status() {
  return !cut_ && util::Guarded("failed to read the document", logger_, false, [&] { return inner_->Status(); });
}

void CappedContentParser::Close() {
  (void)util::Guarded("failed to close the document", logger_, false, [&] {
    inner_->Close();
    return true;
  });
}

const char* CappedContentParser::Next() {
  if (cut_) return nullptr;
  const char* chunk = inner_->GetText();
  if (chunk == nullptr) return nullptr;
  size_t size = std::strlen(chunk);
  if (given_ + size <= limit_) {
    given_ += size;
    return chunk;
  }
  // Cut before the first byte that does not fit, backing off to the start of
  // a UTF-8 sequence so the text stays valid.
  size_t keep = static_cast<size_t>(limit_ - given_);
  while (keep > 0 && (static_cast<unsigned char>(chunk[keep]) & 0xC0) == 0x80) --keep;
  tail_.assign(chunk, keep);
  given_ += keep;
  cut_ = true;
  SCRIVEL_LOG(logger_, Notice, "document text cut at %llu bytes: %s", static_cast<unsigned long long>(given_),
              inner_->path().c_str());
  return tail_.c_str();
}

CFileParser::CFileParser(const char* model_dir, const char* archive_dir, Logger* logger,
                         std::unique_ptr<PictureRecognizer> recognizer)
    : archive_dir_(archive_dir) {
  if (logger == nullptr) {
    owned_logger_ = std::make_unique<StdLogger>();
    logger = owned_logger_.get();
  }
  counting_logger_ = std::make_unique<CountingLogger>(logger);
  logger = counting_logger_.get();
  type_parser_ = std::make_unique<CFileSuffixParser>();
  if (!recognizer) recognizer = MakeOcrRecognizer(model_dir, logger);
  picture_ = std::make_unique<COcrContentParser>(model_dir, logger, std::move(recognizer));
  // The archive parser only keeps its pointer to this object until a member
  // is read, so it can come before the parsers it hands members to.
  archive_ = std::make_unique<C7zipContentParser>(this, type_parser_.get(), archive_dir_, 0, logger);
  ooxml_ = std::make_unique<COOXmlContentParser>(picture_.get(), logger);
  ppt_ = MakePptContentParser(picture_.get(), logger);
  xls_ = MakeXlsContentParser(picture_.get(), logger);
  doc_ = MakeDocContentParser(picture_.get(), logger);
  pdf_ = std::make_unique<CPdfContentParser>(picture_.get(), logger);
  text_ = std::make_unique<CPlainTextContentParser>(logger);
  capped_ = std::make_unique<CappedContentParser>(counting_logger_.get());
}

CFileParser::~CFileParser() {
  // Parsers that lend the picture parser go before it.
  capped_.reset();
  archive_.reset();
  text_.reset();
  pdf_.reset();
  ooxml_.reset();
  doc_.reset();
  ppt_.reset();
  xls_.reset();
  picture_.reset();
  type_parser_.reset();
  counting_logger_.reset();
  owned_logger_.reset();
}

IContentParser* CFileParser::GetParserObject(const char* path) {
  FileType type = type_parser_->GetFileType(path);
  if (type == Unrecognized) return nullptr;
  auto* parser = static_cast<ContentParser*>(GetContentParser(type));
  if (parser == nullptr) return nullptr;
  parser->SetFile(path, type);
  return parser;
}

IContentParser* CFileParser::GetParserObjectOfType(const char* path, FileType type) {
  if (type == Unrecognized) return nullptr;
  auto* parser = static_cast<ContentParser*>(GetContentParser(type));
  if (parser == nullptr) return nullptr;
  parser->SetFile(path, type);
  capped_->Reset(parser, TextLimitFromEnvironment());
  return capped_.get();
}

IContentParser* CFileParser::GetContentParser(FileType type) {
  switch (type) {
    case Text: return text_.get();
    case Pdf: return pdf_.get();
    case Docx:
    case Pptx:
    case Xlsx: return ooxml_.get();
    case Png:
    case Jpg:
    case Jpeg:
    case Bmp: return picture_.get();
    case SevenZip:
    case Zip:
    case Rar:
    case Gz:
    case Bz2:
    case Tar:
    case Xz: return archive_.get();
    case Doc: return doc_.get();
    case Ppt: return ppt_.get();
    case Xls: return xls_.get();
    default: return nullptr;
  }
}

}  // namespace scrivel

SCRIVEL_API void Init() {
  scrivel::StdLogger log;
  (void)scrivel::util::Guarded("failed to init libscrivel", &log, false, [] {
    scrivel::pdf::FPDF_LIBRARY_CONFIG config{2, nullptr, nullptr, 0};
    scrivel::pdf::FPDF_InitLibraryWithConfig(&config);
    xmlInitParser();
    scrivel::FillExtensionMap();
    return true;
  });
}

SCRIVEL_API void Exit() {
  scrivel::pdf::FPDF_DestroyLibrary();
  xmlCleanupParser();
}

SCRIVEL_API scrivel::IFileParser* CreateFileParserObj(const char* ocr_model_dir, const char* archive_tmp_dir,
                                                     scrivel::Logger* logger) {
  if (ocr_model_dir == nullptr || archive_tmp_dir == nullptr) return nullptr;
  try {
    return new scrivel::CFileParser(ocr_model_dir, archive_tmp_dir, logger);
  } catch (...) {
    return nullptr;
  }
}

SCRIVEL_API void ReleaseFileParserObj(scrivel::IFileParser* parser) { delete parser; }

SCRIVEL_API scrivel::FileType GetDocumentFileType(const char* path) {
  return scrivel::util::Guarded("failed to find the file type", nullptr, scrivel::Unrecognized,
                                [&] { return scrivel::FileTypeOfPath(path); });
}

SCRIVEL_API scrivel::IContentParser* GetParserObjectOfType(scrivel::IFileParser* parser, const char* path,
                                                          scrivel::FileType type) {
  auto* files = dynamic_cast<scrivel::CFileParser*>(parser);
  if (files == nullptr || path == nullptr) return nullptr;
  return scrivel::util::Guarded("failed to make a parser", nullptr, static_cast<scrivel::IContentParser*>(nullptr),
                                [&] { return files->GetParserObjectOfType(path, type); });
}

SCRIVEL_API bool IsTextComplete(scrivel::IContentParser* parser) {
  auto* capped = dynamic_cast<scrivel::CappedContentParser*>(parser);
  return capped == nullptr || capped->complete();
}
