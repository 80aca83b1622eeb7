/*
 * Decides a file's type from its name or from its first bytes. Names go through a table of
 * extensions. Heads are first brought to exactly kHeadSize bytes by Pad, and the helpers below
 * rely on that fixed length; then the text test runs, and only a head it rejects reaches the
 * signatures. No state is kept between calls.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include "qv/agent/edlp/extractor/file_type.h"

namespace qv::agent::edlp::extractor {

namespace {

using Head = std::array<uint8_t, kHeadSize>;

// A signature that would run past the head counts as absent, which keeps the comparison inside the
// array.
bool Begins(const Head& h, std::initializer_list<uint8_t> sig, size_t at = 0) {
  if (at + sig.size() > h.size()) return false;
  return std::equal(sig.begin(), sig.end(), h.begin() + static_cast<ptrdiff_t>(at));
}

// Neither reader checks bounds: callers use fixed offsets or first make sure that a whole 30-byte
// header fits.
uint32_t Le16(const Head& h, size_t at) { return h[at] | (h[at + 1] << 8); }
uint32_t Le32(const Head& h, size_t at) {
  // The top byte is widened to unsigned first, because shifting a promoted int by 24 could reach
  // its sign bit.
  return h[at] | (h[at + 1] << 8) | (h[at + 2] << 16) | (static_cast<uint32_t>(h[at + 3]) << 24);
}

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 when the
// byte starts none. Overlong forms, surrogates and values past U+10FFFF are
// invalid. *cp receives the code point.
size_t DecodeUtf8(const uint8_t* p, size_t n, uint32_t* cp) {
  // Needs n of at least 1. As an example, E4 B8 81 starts with v = 4, grows to 0x138 and ends as
  // 0x4E01 with length 3.
  uint8_t b = p[0];
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  size_t len = 0;
  uint32_t v = 0, min = 0;
  if ((b & 0xE0) == 0xC0) len = 2, v = b & 0x1F, min = 0x80;
  else if ((b & 0xF0) == 0xE0) len = 3, v = b & 0x0F, min = 0x800;
  else if ((b & 0xF8) == 0xF0) len = 4, v = b & 0x07, min = 0x10000;
  else return 0;
  // A sequence cut off by the end of the head is invalid, so the caller counts its bytes one by
  // one.
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

// Counts characters, not bytes, and an invalid byte is one character. The space (0x20) is in none
// of the accepted ranges, and the zero padding of a short file counts against it.
bool TextHead(const Head& h) {
  size_t runes = 0, texty = 0;
  for (size_t i = 0; i < h.size();) {
    uint32_t cp = 0;
    size_t len = DecodeUtf8(&h[i], h.size() - i, &cp);
    ++runes;
    if (len == 0) {
      ++i;
      continue;
    }
    i += len;
    if ((cp >= 0x21 && cp <= 0x7E) || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x4E01 && cp <= 0x9FA4)) ++texty;
  }
  // The division rounds down: 262 one-byte characters give 183, so at least 184 must qualify.
  return texty > runes * 70 / 100;
}

// len is the name length the archive declares, and the prefix must fit both in it and in the head.
bool StartsWith(const Head& h, size_t at, size_t len, std::string_view prefix) {
  return len >= prefix.size() && at + prefix.size() <= h.size() &&
         std::memcmp(&h[at], prefix.data(), prefix.size()) == 0;
}

// Office Open XML: a zip whose first entry, or an entry behind a first entry
// that is one of the package's own parts, lies in the document's folder.
FileType OfficeOpenXml(const Head& h) {
  if (!Begins(h, {0x50, 0x4B, 0x03, 0x04})) return types::kUnknown;
  auto folder = [&](size_t at, size_t len) -> FileType {
    if (StartsWith(h, at, len, "word/")) return types::kDocx;
    if (StartsWith(h, at, len, "xl/")) return types::kXlsx;
    if (StartsWith(h, at, len, "ppt/")) return types::kPptx;
    return types::kUnknown;
  };
  // In a zip local header the name length is at offset 26, the extra field's length at 28, the
  // compressed size at 18, and the name starts at 30.
  size_t name_len = Le16(h, 26);
  if (FileType t = folder(30, name_len); t != types::kUnknown) return t;
  if (!StartsWith(h, 30, name_len, "[Content_Types].xml") && !StartsWith(h, 30, name_len, "_rels/.rels") &&
      !StartsWith(h, 30, name_len, "docProps")) {
    return types::kUnknown;
  }
  // Later local-file headers: behind the declared data when its size is
  // known, else the next signature in the buffer.
  size_t at = 30 + name_len + Le16(h, 28) + Le32(h, 18);
  // A size of zero may mean that the real one follows the data, so the search starts right behind
  // the name.
  if (Le32(h, 18) == 0) at = 30 + name_len;
  // A declared size of 5000 puts at beyond the head, so the loop ends before an iterator is formed
  // from it. The same bound keeps the header reads inside the array.
  for (int entries = 0; entries < 16 && at + 30 <= h.size(); ++entries) {
    const uint8_t sig[] = {0x50, 0x4B, 0x03, 0x04};
    auto* hit = std::search(h.begin() + static_cast<ptrdiff_t>(at), h.end(), std::begin(sig), std::end(sig));
    if (hit == h.end()) break;
    at = static_cast<size_t>(hit - h.begin());
    // The search may find a signature too close to the end for its header to fit.
    if (at + 30 > h.size()) break;
    size_t len = Le16(h, at + 26);
    if (FileType t = folder(at + 30, len); t != types::kUnknown) return t;
    // Extra field and data are not added here, as the next search runs over them.
    at += 30 + len;
  }
  return types::kUnknown;
}

// The Office test must precede the plain zip test, which would accept the same files. Longer
// signatures also go ahead of weak ones such as the two bytes of BMP.
FileType Signature(const Head& h) {
  if (Begins(h, {0x25, 0x50, 0x44, 0x46})) return types::kPdf;
  if (FileType t = OfficeOpenXml(h); t != types::kUnknown) return t;
  if (h[0] == 0x50 && h[1] == 0x4B && (h[2] == 3 || h[2] == 5 || h[2] == 7) && (h[3] == 4 || h[3] == 6 || h[3] == 8)) {
    return types::kZip;
  }
  // The compound-file signature does not tell doc, xls and ppt apart within
  // the head; we report doc.
  if (Begins(h, {0xD0, 0xCF, 0x11, 0xE0})) return types::kDoc;
  if (Begins(h, {0xFF, 0xD8, 0xFF})) return types::kJpeg;
  if (Begins(h, {0x89, 0x50, 0x4E, 0x47})) return types::kPng;
  // 257 + 5 is exactly kHeadSize, so a shorter head could never be recognised as tar.
  if (Begins(h, {0x75, 0x73, 0x74, 0x61, 0x72}, 257)) return types::kTar;
  if (Begins(h, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07}) && (h[6] == 0 || h[6] == 1)) return types::kRar;
  if (Begins(h, {0x1F, 0x8B, 0x08})) return types::kGzip;
  if (Begins(h, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C})) return types::k7z;
  if (Begins(h, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00})) return types::kXz;
  if (Begins(h, {0x42, 0x5A, 0x68})) return types::kBzip2;
  if (Begins(h, {0x47, 0x49, 0x46, 0x38}) && (h[4] == 0x37 || h[4] == 0x39) && h[5] == 0x61) return types::kGif;
  if (Begins(h, {0x42, 0x4D})) return types::kBmp;
  if (Begins(h, {0x52, 0x49, 0x46, 0x46}) && Begins(h, {0x57, 0x45, 0x42, 0x50}, 8)) return types::kWebp;
  if (Begins(h, {0x7F, 0x45, 0x4C, 0x46})) return types::kElf;
  if (Begins(h, {0xCF, 0xFA, 0xED, 0xFE}) || Begins(h, {0xCE, 0xFA, 0xED, 0xFE}) ||
      Begins(h, {0xCA, 0xFE, 0xBA, 0xBE})) {
    return types::kMachO;
  }
  if (Begins(h, {0x66, 0x74, 0x79, 0x70}, 4)) return types::kMp4;
  return types::kUnknown;
}

Head Pad(std::span<const uint8_t> head) {
  Head h{};
  std::copy_n(head.begin(), std::min(head.size(), h.size()), h.begin());
  return h;
}

struct ExtEntry {
  std::string_view ext;
  FileType type;
};
// The count must equal the number of rows. A spare entry would have an empty ext, match names
// without an extension and return a type that is not kUnknown. xz and bzip2 have no row and are
// found by content.
constexpr std::array<ExtEntry, 18> kByExtension = {{
    {".txt", types::kText}, {".md", types::kText},     {".csv", types::kText},   {".pdf", types::kPdf},
    {".doc", types::kDoc},  {".docx", types::kDocx},   {".xls", types::kXls},    {".xlsx", types::kXlsx},
    {".ppt", types::kPpt},  {".pptx", types::kPptx},   {".jpg", types::kJpeg},   {".jpeg", types::kJpeg},
    {".png", types::kPng},  {".zip", types::kZip},     {".tar", types::kTar},    {".rar", types::kRar},
    {".gz", types::kGzip},  {".7z", types::k7z},
}};

}  // namespace

// The folder part goes first, so the dot in "/data.old/readme" does not count. "archive.tar.gz"
// gives ".gz", and ".docx" is an extension as a whole.
std::string_view Extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

FileType DetectFileTypeByExt(std::string_view path) {
  std::string_view ext = Extension(path);
  for (const auto& e : kByExtension) {
    if (e.ext == ext) return e.type;
  }
  return types::kUnknown;
}

FileType DetectFileTypeByContent(std::span<const uint8_t> head) {
  Head h = Pad(head);
  if (TextHead(h)) return types::kText;
  return Signature(h);
}

bool IsText(std::span<const uint8_t> head) { return TextHead(Pad(head)); }

bool IsSupported(const FileType& t) {
  using namespace types;
  // The types found by content but absent here, such as GIF and ELF, end as unsupported, as does
  // kUnknown.
  for (const FileType& s : {kText, kPdf, kDoc, kDocx, kXls, kXlsx, kPpt, kPptx, kJpeg, kPng, kZip, kTar, kRar, kGzip,
                            k7z, kXz, kBzip2}) {
    if (s == t) return true;
  }
  return false;
}

}  // namespace qv::agent::edlp::extractor
