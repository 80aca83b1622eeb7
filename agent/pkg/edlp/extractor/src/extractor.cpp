/*
 * Turns an examined file into a type, a MIME type and text. ExtractFileContent applies the size
 * limit, then FileTextExtractor detects the type and either reads plain text through the
 * descriptor or asks a parser. Errors travel in the Text result up to ExtractFileContent, which
 * logs them and returns whatever type and text were obtained. The extractor holds only its
 * options, and its methods are const.
 */
#include "qv/agent/edlp/extractor/extractor.h"

#include <span>

#include "qv/agent/log/logger.h"
#include "qv/env.h"

namespace qv::agent::edlp::extractor {

namespace pb = quorvane::ostralune::cfg::v2;

const Error& ErrUnsupportedFileType() {
  static const Error e("unsupported file type");
  return e;
}

const Error& ErrFileReplaced() {
  static const Error e("file was replaced while its text was extracted");
  return e;
}

// Read from the environment each time an Options is built with its default, so extractors that
// already exist keep their limit.
uint64_t ContentSizeLimit() { return EnvNumber("QUORVANE_DLP_MAX_FILE_SIZE").value_or(104857600); }

pb::DlpBuiltInFileType BuiltInFileType(const FileType& t) {
  using namespace types;
  if (t == kText) return pb::DLP_FILETYPE_TEXT;
  if (t == kPdf) return pb::DLP_FILETYPE_PDF;
  if (t == kDoc || t == kDocx) return pb::DLP_FILETYPE_OFFICE_DOC;
  if (t == kXls || t == kXlsx) return pb::DLP_FILETYPE_OFFICE_XLS;
  if (t == kPpt || t == kPptx) return pb::DLP_FILETYPE_OFFICE_PPT;
  if (t == kJpeg || t == kPng) return pb::DLP_FILETYPE_IMAGE;
  if (t == kZip || t == kTar || t == kRar || t == kGzip || t == k7z || t == kXz || t == kBzip2) {
    return pb::DLP_FILETYPE_ARCHIVE;
  }
  return pb::DLP_FILETYPE_UNKNOWN;
}

std::string_view ContentMIME(const FileType& t) {
  // xz and bzip2 count as archives but carry the generic type.
  if (!IsSupported(t) || t == types::kXz || t == types::kBzip2) return "application/octet-stream";
  return t.MIME;
}

// A known extension decides without reading the file, so "a.md" with binary content is still text.
Result<FileType> Extractor::DetectFileType(const ExaminedFile& f) const {
  FileType t = DetectFileTypeByExt(f.path());
  if (t != types::kUnknown) return t;
  auto head = f.ReadAt(0, kHeadSize);
  if (!head.ok()) return head.error();
  // An empty head would otherwise be padded to zeros and come out as an unknown type instead of an
  // error.
  if (head->empty()) return Error("EOF");
  return DetectFileTypeByContent(std::span(reinterpret_cast<const uint8_t*>(head->data()), head->size()));
}

// The descriptor lives only for this call, so a later open of the same name may reach a different
// file.
Result<FileType> Extractor::DetectFileType(const std::string& path) const {
  auto f = ExaminedFile::Open(path);
  if (!f.ok()) return f.error();
  return DetectFileType(*f);
}

// Default options suffice, since detecting a type never calls a parser.
Result<FileType> DetectFileType(const std::string& path) { return Extractor(Options{}).DetectFileType(path); }

Text Extractor::FileTextExtractor(const Context& ctx, const ExaminedFile& f) const {
  Text out;
  auto type = DetectFileType(f);
  if (!type.ok()) {
    out.error = type.error();
    return out;
  }
  // Set before any step that can still fail, so the caller keeps the type when the parser reports
  // an error.
  out.type = *type;
  if (!IsSupported(out.type)) {
    out.error = ErrUnsupportedFileType();
    return out;
  }
  if (out.type == types::kText) {
    // A read that fails half way keeps the bytes read so far.
    out.error = f.ReadAllInto(opts_.max_size, out.text);
    return out;
  }
  // Both kinds of parser get an absolute time rather than a duration.
  const auto deadline = opts_.clock->Now() + opts_.parse_deadline;
  if (opts_.parse_opened) {
    // The parser checks it reads the file this descriptor holds.
    auto text = opts_.parse_opened(ctx, deadline, f);
    if (!text.ok()) {
      out.error = text.error();
      return out;
    }
    out.text = std::move(*text);
    return out;
  }
  if (!opts_.parse_text) {
    out.error = Error("no document parser");
    return out;
  }
  auto text = opts_.parse_text(ctx, deadline, f.path());
  if (!text.ok()) {
    out.error = text.error();
    return out;
  }
  // The parser read the file by name: its text counts only when the name
  // still leads to the file this descriptor holds.
  if (!f.PathStillNamesIt()) {
    out.error = ErrFileReplaced();
    return out;
  }
  out.text = std::move(*text);
  return out;
}

Content Extractor::ExtractFileContent(const Context& ctx, const ExaminedFile* f) const {
  Content out;
  // A size equal to the limit still passes. The size is the one from opening, so the text read
  // applies max_size again for a file that has grown since.
  if (f == nullptr || static_cast<uint64_t>(f->status().st_size) > opts_.max_size) return out;
  const auto& log = log::DlpLogger();
  Text t = FileTextExtractor(ctx, *f);
  // The error stops here, but partial text of a plain text file is still handed on below.
  if (!t.error.ok()) log.WithError(t.error).Debug("failed to extract text from file " + f->path());
  // This test has to come before the text is moved out at the end.
  if (t.text.empty()) log.Debug("extracted text of file " + f->path() + " is empty");
  out.file_type = BuiltInFileType(t.type);
  if (out.file_type == pb::DLP_FILETYPE_UNKNOWN) log.Debug("unsupported built in file type");
  log.Debug("file type: " + pb::DlpBuiltInFileType_Name(out.file_type));
  out.mime = ContentMIME(t.type);
  out.text = std::move(t.text);
  return out;
}

}  // namespace qv::agent::edlp::extractor
