/*
 * Serves text and pictures of an Office 97-2003 file through one front object, and holds the tools
 * its format parsers share. Office97Parser::Parse comes first; GetText then hands out the format's
 * text in chunks and afterwards turns to the pictures' text, while Status tells whether either is
 * left. A format parser opens its streams through Office97Format and locates pictures with
 * ExtractPictureFromBStoreBlock; StoredPictures::Copy later reads them one per call. Errors travel
 * as exceptions until ParseFailed or Copy turns them into a log line and an empty result.
 */
#include "office97/office97_parser.h"

#include <cerrno>
#include <cstring>

namespace scrivel {

bool Office97Parser::Parse(bool ocr) {
  ocr_ = ocr;
  open_line_ = false;
  ForgetPictures();
  // The failure messages carry the system's error text: it must be this
  // document's, not one left by an earlier call.
  errno = 0;
  return format_->Parse(path_);
}

// The returned pointer leads into chunk_ and holds only until the next GetText or Close.
const char* Office97Parser::GetText() {
  if (format_->HaveText()) {
    chunk_.clear();
    errno = 0;
    // Null does not prove the end: a DOC piece made up only of field codes yields no text while
    // later pieces wait. Status tells whether to go on.
    if (!format_->GetText(chunk_)) return nullptr;
    open_line_ = LeavesLineOpen(chunk_.c_str());
    return chunk_.c_str();
  }
  return NextPictureText(ocr_, picture_, this, &open_line_);
}

bool Office97Parser::Status() { return format_->HaveText() || PicturesPending(ocr_, picture_, this); }

void Office97Parser::Close() {
  picture_->Close();
  format_->Close();
  chunk_.clear();
  // clear alone would keep the capacity of the largest chunk.
  chunk_.shrink_to_fit();
}

int64_t Office97Parser::GetImage(uint8_t* buffer, uint32_t size) {
  errno = 0;
  return static_cast<int64_t>(format_->GetPicture(reinterpret_cast<char*>(buffer), size));
}

// Never returns null. root_child_ has to be set before the first FindStream, which searches from
// it. The older names are tried only once the wanted stream is missing, to give a more precise
// error.
std::unique_ptr<CFB::COMPOUND_FILE_ENTRY> Office97Format::OpenStream(const std::filesystem::path& path,
                                                                   const char* name,
                                                                   std::initializer_list<OlderForm> older) {
  reader_.OpenCFB(path);
  root_child_ = reader_.GetRootEntry()->childID;
  auto entry = FindStream(name);
  if (entry) return entry;
  for (const OlderForm& o : older) {
    if (FindStream(o.entry)) RefuseOlderForm(o.what);
  }
  throw CFB::FileCorrupted();
}

std::string Office97Format::OlderFormText(const char* what) {
  return std::string(what) + ", an older form than 97-2003, which is not read";
}

void Office97Format::RefuseOlderForm(const char* what) { throw CFB::CFBException(OlderFormText(what)); }

std::unique_ptr<CFB::COMPOUND_FILE_ENTRY> Office97Format::FindStream(const char* name) {
  return reader_.FindObject(root_child_, name);
}

// Returns false so that a parser's Parse can return the call itself from its catch block.
bool Office97Format::ParseFailed(const std::filesystem::path& path, const std::exception& e) {
  Close();
  SCRIVEL_LOG(logger_, Info, "failed to parse file %s, error: %s, exception: %s", path.c_str(), util::ErrnoText(),
              e.what());
  return false;
}

// Reads the 8 bytes before each drawing record; length counts what follows them. The plain copies
// rely on a little-endian machine.
ArtHeader ReadArtHeader(CFB::OLEReader* reader) {
  char raw[8];
  reader->MustReadFile(raw, sizeof raw);
  ArtHeader h;
  std::memcpy(&h.ver_instance, raw, 2);
  std::memcpy(&h.type, raw + 2, 2);
  std::memcpy(&h.length, raw + 4, 4);
  return h;
}

namespace {

// Bytes between a taken picture record's header and its data.
int64_t BytesBeforeData(const ArtHeader& h, bool& taken) {
  // The low four bits are the version, so 0x6E10 gives instance 0x6E1.
  const uint16_t instance = h.ver_instance >> 4;
  taken = true;
  // The listed instances carry two 16-byte identifiers, the others one. A PNG record thus has 17
  // bytes before its data, or 33 with instance 0x6E1.
  auto ids = [&](std::initializer_list<uint16_t> two) {
    for (uint16_t i : two) {
      if (instance == i) return 32;
    }
    return 16;
  };
  switch (h.type) {
    case 0xF01A: return ids({0x3D5}) + 34;  // EMF
    case 0xF01B: return ids({0x217}) + 34;  // WMF
    case 0xF01C: return ids({0x543}) + 34;  // PICT
    case 0xF01D:                            // JPEG
    case 0xF02A: return ids({0x46B, 0x6E3}) + 1;
    case 0xF01E: return ids({0x6E1}) + 1;  // PNG
    case 0xF01F: return ids({0x7A9}) + 1;  // DIB
    case 0xF029: return ids({0x6E5}) + 1;  // TIFF
    default: taken = false; return 0;
  }
}

}  // namespace

namespace OfficeArtHelper {

// For kind 0 the offset counts from where the reader stood on entry; for kind 2 it is absolute in
// the delay stream. Kind 1 is a picture record of a type not taken, and -1 is no picture record.
BlipLocation ExtractPictureFromBStoreBlock(CFB::OLEReader* reader, const CFB::COMPOUND_FILE_ENTRY* delay) {
  ArtHeader h = ReadArtHeader(reader);
  int64_t consumed = 8;
  int32_t kind = 0;
  if (h.type == kArtFBSE) {
    char fixed[36];
    reader->MustReadFile(fixed, sizeof fixed);
    uint32_t fo_delay = 0;
    std::memcpy(&fo_delay, fixed + 28, 4);
    const uint8_t name_length = static_cast<uint8_t>(fixed[33]);
    // 44 is the 8-byte header plus the 36 fixed bytes.
    consumed = 44 + name_length;
    if (consumed > static_cast<int64_t>(h.length) + 8) throw CFB::FileCorrupted();
    reader->Advance(name_length);
    if (consumed == static_cast<int64_t>(h.length) + 8) {
      // The entry holds no picture of its own: it lies in the delay stream.
      if (delay == nullptr) throw CFB::FileCorrupted();
      reader->Seek(delay, fo_delay);
      // Counting restarts at fo_delay, which makes the returned offset absolute.
      consumed = fo_delay;
      kind = 2;
    }
    h = ReadArtHeader(reader);
    consumed += 8;
  }
  if (h.type < 0xF018 || h.type > 0xF117) return {consumed, h.length, -1};
  bool taken = false;
  const int64_t before = BytesBeforeData(h, taken);
  if (!taken) return {consumed, h.length, 1};
  // A record too short for its own fields would give a negative size.
  if (static_cast<int64_t>(h.length) < before) throw CFB::FileCorrupted();
  reader->Advance(static_cast<size_t>(before));
  // A PNG record without a store entry, of length 1017 and with 17 bytes before its data, gives
  // offset 25 and size 1000.
  return {consumed + before, static_cast<int64_t>(h.length) - before, kind};
}

}  // namespace OfficeArtHelper

bool StoredPictures::Contains(const CFB::COMPOUND_FILE_ENTRY* stream, int64_t offset) const {
  for (const auto& p : list_) {
    if (p.stream == stream && p.offset == offset) return true;
  }
  return false;
}

// Each call past the first test uses up one picture, even one too large for buf, which returns 0.
// So 0 alone does not mean the end; have does.
size_t StoredPictures::Copy(CFB::OleStream& reader, char* buf, size_t len, bool& have, Logger* logger,
                            const char* what) {
  if (!have || next_ >= list_.size()) return 0;
  util::ScopeGuard next([&] {
    ++next_;
    if (next_ >= list_.size()) have = false;
  });
  const StoredPicture& p = list_[next_];
  if (p.size <= 0 || static_cast<uint64_t>(p.size) > len) return 0;
  try {
    reader.Seek(p.stream, static_cast<size_t>(p.offset));
    reader.MustReadFile(buf, static_cast<size_t>(p.size));
    return static_cast<size_t>(p.size);
  } catch (const std::exception& e) {
    // After a failed read the remaining pictures are given up: the guard then finds next_ past the
    // end and clears have.
    next_ = list_.size();
    SCRIVEL_LOG(logger, Info, "failed to get %s picture, error: %s, exception: %s", what, util::ErrnoText(), e.what());
    return 0;
  }
}

namespace {

// Windows-1252 at 0x80 to 0x9F; its five holes keep their Latin-1 values.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

// Text ends at the first zero byte, even before n.
void AppendCp1252(const char* bytes, size_t n, std::string& out) {
  const char* end = static_cast<const char*>(std::memchr(bytes, 0, n));
  if (end != nullptr) n = static_cast<size_t>(end - bytes);
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (run < n && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    out.append(bytes + i, run - i);
    if (run == n) break;
    auto b = static_cast<unsigned char>(bytes[run]);
    // From 0xA0 up the byte equals its code point; below that the table decides, so 0x93 becomes
    // 0x201C.
    util::AppendUtf8(b < 0xA0 ? kCp1252High[b - 0x80] : b, out);
    i = run + 1;
  }
}

// units counts 16-bit units, so bytes must hold twice that many bytes.
void AppendUtf16Le(const char* bytes, size_t units, std::string& out) {
  CFB::Check(CFB::helper::AppendUTF16LEAsUTF8(bytes, units, out));
}

}  // namespace scrivel
