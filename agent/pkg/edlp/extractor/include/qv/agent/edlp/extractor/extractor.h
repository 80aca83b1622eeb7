// The built-in file type, MIME type and text of an examined file. Plain
// text is read here through the file's descriptor; documents, pictures and
// archives are parsed by the scanning service, which reads them by name, so
// the parser is told which file (device and node) it must find there, or,
// for a parser that cannot check, the text is kept only when the name still
// leads to the same file after the parse. Nothing here fails its caller: problems are logged (never with
// the text) and end in DLP_FILETYPE_UNKNOWN or an empty text.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "cfg/v2/dlp_enum.pb.h"
#include "qv/agent/edlp/extractor/examined_file.h"
#include "qv/agent/edlp/extractor/file_type.h"
#include "qv/clock.h"
#include "qv/context.h"
#include "qv/error.h"

namespace qv::agent::edlp::extractor {

// Asks the text of a file by its path from whoever parses documents.
using ParseText =
    std::function<Result<std::string>(const Context& ctx, std::chrono::system_clock::time_point deadline,
                                      const std::string& path)>;

// Asks the text of an opened file: the parser finds it by its path and reads
// it only when it is the same file (device and node number) as `f`.
using ParseOpenedText = std::function<Result<std::string>(
    const Context& ctx, std::chrono::system_clock::time_point deadline, const ExaminedFile& f)>;

// The size above which a file's content is never checked: the setting
// QUORVANE_DLP_MAX_FILE_SIZE (bytes), else 104857600 (100 MiB).
uint64_t ContentSizeLimit();

struct Options {
  ParseText parse_text = nullptr;                   // one of the two is required for non-text types
  ParseOpenedText parse_opened = nullptr;           // preferred over parse_text
  uint64_t max_size = ContentSizeLimit();           // larger files are never read
  std::chrono::seconds parse_deadline{300};         // the bridge's own 60 s limit applies first
  Clock* clock = &RealClock();                      // the parse deadline counts from its Now()
};

struct Text {
  FileType type = types::kUnknown;
  std::string text;
  Error error;  // the text may be partial when set
};

struct Content {
  quorvane::ostralune::cfg::v2::DlpBuiltInFileType file_type = quorvane::ostralune::cfg::v2::DLP_FILETYPE_UNKNOWN;
  std::string mime = "application/octet-stream";
  std::string text;
};

const Error& ErrUnsupportedFileType();  // "unsupported file type"
const Error& ErrFileReplaced();         // "file was replaced while its text was extracted"

// The built-in type and the event's MIME type of a detected type.
quorvane::ostralune::cfg::v2::DlpBuiltInFileType BuiltInFileType(const FileType& t);
std::string_view ContentMIME(const FileType& t);

// The type of the file at `path`, opened safely (for callers that need only
// the type, such as the repository engine).
Result<FileType> DetectFileType(const std::string& path);

class Extractor {
 public:
  explicit Extractor(Options opts) : opts_(std::move(opts)) {}

  // By extension, else by the first kHeadSize bytes.
  Result<FileType> DetectFileType(const ExaminedFile& f) const;
  // Opens the path safely first (for callers that have only a name).
  Result<FileType> DetectFileType(const std::string& path) const;
  Text FileTextExtractor(const Context& ctx, const ExaminedFile& f) const;
  // `f` null (no status) or over the size limit: unknown type, no text.
  Content ExtractFileContent(const Context& ctx, const ExaminedFile* f) const;

 private:
  Options opts_;
};

}  // namespace qv::agent::edlp::extractor
