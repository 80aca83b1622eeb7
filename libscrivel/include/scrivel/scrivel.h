// Public interface of libscrivel: document files in, UTF-8 text chunks out.
//
// Typical use (one file at a time per parser object; the caller serialises):
//   Init();
//   IFileParser* fp = CreateFileParserObj(model_dir, tmp_dir, nullptr);
//   IContentParser* cp = fp->GetParserObject(path);
//   if (cp) {
//     if (cp->Parse(true)) while (cp->Status()) if (const char* t = cp->GetText()) use(t);
//     cp->Close();
//   }
//   ReleaseFileParserObj(fp);
//
// The library also re-exports zlib's compression functions (see <zlib.h>):
// zlibVersion, deflateInit_, deflateInit2_, deflate, deflateEnd, deflateReset,
// deflateBound, deflateSetDictionary, deflateParams, inflateInit_, inflateInit2_,
// inflate, inflateEnd, inflateReset, inflateSetDictionary, compress, compress2,
// compressBound, uncompress, crc32, adler32, zError.
#pragma once

#include <cstdint>

#define SCRIVEL_API extern "C" __attribute__((visibility("default")))

namespace scrivel {

enum FileType : int32_t {
  Text = 0,
  Pdf = 1,
  Doc = 2,
  Docx = 3,
  Pptx = 4,
  Ppt = 5,
  Xlsx = 6,
  Xls = 7,
  Png = 8,
  Jpg = 9,
  Jpeg = 10,
  Bmp = 11,
  Executable = 12,
  SevenZip = 13,
  Zip = 14,
  Rar = 15,
  Gz = 16,
  Bz2 = 17,
  Tar = 18,
  Xz = 19,
  SourceCode = 20,
  Json = 21,
  Xml = 22,
  Log = 23,
  Unrecognized = 0xFFFF,
};

// Log sink. Messages are NUL-terminated; a null message is ignored.
class Logger {
 public:
  virtual void Fault(const char* msg) = 0;
  virtual void Err(const char* msg) = 0;
  virtual void Notice(const char* msg) = 0;
  virtual void Info(const char* msg) = 0;
  virtual void Debug(const char* msg) = 0;
  virtual ~Logger() = default;
};

// One document family's reader. A chunk returned by GetText belongs to the
// parser and stays valid until its next GetText, Parse or Close.
class IContentParser {
 public:
  virtual ~IContentParser() = default;
  virtual bool Parse(bool ocr) = 0;
  virtual const char* GetText() = 0;
  virtual bool Status() = 0;
  virtual void Close() = 0;
  virtual FileType GetFileType() const = 0;
  virtual bool ParserFromBuf(const uint8_t* data, uint32_t length) = 0;
  virtual void GetOcrBuf(uint8_t** buffer, uint32_t* size) = 0;
  virtual bool RemoveFile() = 0;
};

class IFileParser {
 public:
  virtual ~IFileParser() = default;
  virtual IContentParser* GetParserObject(const char* path) = 0;
  virtual void SetDecompressionLevel(int32_t level) = 0;
  virtual FileType GetFileType(const char* path) = 0;
  virtual IContentParser* GetContentParser(FileType type) = 0;
};

}  // namespace scrivel

SCRIVEL_API void Init();
SCRIVEL_API void Exit();
// Both folders are required; logger may be null (then standard error is used).
// Returns null when the parser object cannot be built.
SCRIVEL_API scrivel::IFileParser* CreateFileParserObj(const char* ocr_model_dir, const char* archive_tmp_dir,
                                                     scrivel::Logger* logger);
SCRIVEL_API void ReleaseFileParserObj(scrivel::IFileParser* parser);
SCRIVEL_API scrivel::FileType GetDocumentFileType(const char* path);
// GetParserObject for a file whose name need not tell its type (a caller that
// opened the document itself hands over /proc/self/fd/N), with the text of the
// document bounded: it stops at SCRIVEL_TEXT_LIMIT_MB (default 32 MiB), cut on
// a UTF-8 boundary, with a notice logged. Null for an unknown type or a parser
// object not made by CreateFileParserObj.
SCRIVEL_API scrivel::IContentParser* GetParserObjectOfType(scrivel::IFileParser* parser, const char* path,
                                                          scrivel::FileType type);
// Whether the document last parsed through a parser GetParserObjectOfType
// handed out gave all its text: false when a reader logged an error while
// reading it (a page cut under the memory bound, an archive member that could
// not be extracted, ...) or its text was cut at the limit. The text read is
// handed out either way. True for any other parser.
SCRIVEL_API bool IsTextComplete(scrivel::IContentParser* parser);

// Keyword simhash. The five paths are cppjieba's segmentation dictionary, HMM
// model, IDF table, stop-word list and user dictionary. Returns null when any
// of them is missing or malformed.
SCRIVEL_API void* Simhash_Create(const char* dict_path, const char* hmm_path, const char* idf_path,
                                 const char* stop_words_path, const char* user_dict_path);
// text: UTF-32 code units. One call at a time per handle.
SCRIVEL_API uint64_t Simhash_Hash(void* handle, const uint32_t* text, uint32_t length);
SCRIVEL_API void Simhash_Close(void* handle);

// Archive members through the 7-Zip plug-in. ZIP_OpenFile returns null for a
// file that is not an archive or has no members; the other calls take a handle
// it returned. Messages go to standard error.
SCRIVEL_API void* ZIP_OpenFile(const char* path);
SCRIVEL_API void ZIP_CloseFile(void* handle);  // null is allowed
SCRIVEL_API uint32_t ZIP_GetItemCount(void* handle);
// With a null buffer: the room the member's UTF-8 path needs, NUL included.
// Otherwise the length copied without the NUL, or 0 when the buffer is short.
SCRIVEL_API uint32_t ZIP_GetItemFileName(void* handle, int index, char* buffer, uint32_t size);
// is_encrypted is also true for a member that has a password set.
SCRIVEL_API bool ZIP_GetItemProp(void* handle, int index, bool* is_folder, bool* is_encrypted);
// Writes the member to a new file at path (an existing file is not replaced);
// false for a member over the size limit (SCRIVEL_ARCHIVE_MEMBER_LIMIT).
SCRIVEL_API bool ZIP_Extract(void* handle, int index, const char* path);
