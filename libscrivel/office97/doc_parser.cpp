#include "office97/doc_parser.h"

#include <algorithm>
#include <cstring>

namespace scrivel {

namespace {

// A character run whose properties (Chpx) run past the end of their 512-byte
// page: the file is corrupted, and Parse fails.
class ChpxPastItsPage : public CFB::FileCorrupted {};

// FIB offsets in the WordDocument stream.
constexpr size_t kFibVersion = 2;
constexpr size_t kFibFlags = 10;
// Word 97 writes 193; Word 6.0 and 95 wrote 101 to 106, with another layout.
constexpr uint16_t kFirstWord97Fib = 0xC0;
constexpr uint16_t kFirstWord6Fib = 101;
constexpr size_t kCcpText = 76;
constexpr size_t kCcpOthers[] = {80, 84, 92, 96, 100, 104};  // footnotes ... header text boxes
constexpr size_t kFcPlcfBteChpx = 250;
constexpr size_t kLcbPlcfBteChpx = 254;
constexpr size_t kFcClx = 418;
constexpr size_t kFcDggInfo = 554;
constexpr size_t kLcbDggInfo = 558;
constexpr uint16_t kEncrypted = 0x0100;
constexpr uint16_t kWhichTblStm = 0x0200;

constexpr int16_t kMaxPrcSize = 0x3FA2;
constexpr uint32_t kMaxPcdtBytes = 120000;
constexpr size_t kMaxPlcBteChpx = 40960;
constexpr size_t kFkpSize = 512;
// The largest run count whose offsets and positions fit in one page.
constexpr uint8_t kMaxChpxRuns = 101;
constexpr uint16_t kMmShapeFile = 0x0066;
constexpr size_t kPicfSize = 68;

uint8_t ReadByte(CFB::OleStream& r) {
  char c = 0;
  r.MustReadFile(&c, 1);
  return static_cast<uint8_t>(c);
}

// Operand size of a Sprm at grpprl[at] (the Sprm itself already read); 0
// when it cannot be told.
size_t OperandSize(uint16_t sprm, const uint8_t* operand, size_t left) {
  switch (sprm >> 13) {
    case 0:
    case 1: return 1;
    case 2:
    case 4:
    case 5: return 2;
    case 3: return 4;
    case 7: return 3;
    default: break;
  }
  if (left < 1) return 0;
  if (sprm == 0xD608) return left >= 2 ? static_cast<size_t>(LoadLe<uint16_t>(operand)) + 1 : 0;  // sprmTDefTable
  return static_cast<size_t>(operand[0]) + 1;
}

}  // namespace

DOCParser::DOCParser(Logger* logger)
    : Office97Format(logger),
      fib_(new uint8_t[kFibSize]()),
      text8_(new char[kPartChars + 1]),
      text16_(new char[2 * (kPartChars + 1)]) {}

template <typename T>
T DOCParser::Fib(size_t offset) const {
  return LoadLe<T>(fib_.get() + offset);
}

void DOCParser::Close() {
  reader_.Close();
  have_text_ = have_pictures_ = false;
  word_.reset();
  table_.reset();
  data_.reset();
  piece_count_ = current_piece_ = piece_done_ = 0;
  fields_ = WordFields();
  cp_.clear();
  pcd_.clear();
  pictures_.Clear();
}

bool DOCParser::Parse(const std::filesystem::path& path) {
  Close();
  try {
    word_ = OpenStream(path, "WordDocument");
    reader_.Seek(word_.get(), 0);
    reader_.MustReadFile(reinterpret_cast<char*>(fib_.get()), kFibSize);
    const uint16_t version = Fib<uint16_t>(kFibVersion);
    if (version >= kFirstWord6Fib && version < kFirstWord97Fib) RefuseOlderForm("a Word 6.0/95 document");
    const uint16_t flags = Fib<uint16_t>(kFibFlags);
    if (flags & kEncrypted) throw CFB::FileCorrupted();
    table_ = FindStream(flags & kWhichTblStm ? "1Table" : "0Table");
    if (!table_) throw CFB::FileCorrupted();
    data_ = FindStream("Data");
    ParseDOC();
  } catch (const std::exception& e) {
    return ParseFailed(path, e);
  }
  // A broken picture list only loses pictures, but a character run whose
  // properties run past their page means the file is corrupted.
  try {
    ParseDOCImages();
  } catch (const std::exception& e) {
    return ParseFailed(path, e);
  }
  current_piece_ = piece_done_ = 0;
  have_text_ = piece_count_ > 0;
  return true;
}

void DOCParser::ParseDOC() {
  reader_.Seek(table_.get(), static_cast<size_t>(Fib<int32_t>(kFcClx)));
  uint8_t clxt = ReadByte(reader_);
  while (clxt == 1) {
    int16_t cb = 0;
    reader_.MustReadFile(reinterpret_cast<char*>(&cb), 2);
    if (cb > kMaxPrcSize) throw CFB::FileCorrupted();
    reader_.Advance(static_cast<size_t>(static_cast<int64_t>(cb)));  // negative: past the end
    clxt = ReadByte(reader_);
  }
  if (clxt != 2) throw CFB::FileCorrupted();
  uint32_t lcb = 0;
  reader_.MustReadFile(reinterpret_cast<char*>(&lcb), 4);
  if (lcb - 4 >= kMaxPcdtBytes) throw std::out_of_range("too much pcd enties");
  piece_count_ = (lcb - 4) / 12;
  cp_.resize(piece_count_ + 1);
  reader_.MustReadFile(reinterpret_cast<char*>(cp_.data()), cp_.size() * 4);
  pcd_.resize(piece_count_ * 8ull);
  if (!pcd_.empty()) reader_.MustReadFile(reinterpret_cast<char*>(pcd_.data()), pcd_.size());
  uint32_t sum = 0;
  for (size_t off : kCcpOthers) sum += Fib<uint32_t>(off);
  const uint32_t ccp_text = Fib<uint32_t>(kCcpText);
  const uint32_t expected = static_cast<int32_t>(sum) <= 0 ? ccp_text : ccp_text + sum + 1;
  if (cp_.back() != expected) throw CFB::FileCorrupted();
}

bool DOCParser::GetText(std::string& out) {
  if (!have_text_) return false;
  const size_t before = out.size();
  try {
    ReadPart(out);
    fields_.Clean(out, before);
  } catch (const std::exception& e) {
    have_text_ = false;
    SCRIVEL_LOG(logger_, Info, "failed to get doc text, error: %s, exception: %s", util::ErrnoText(), e.what());
    return false;
  }
  return out.size() > before;
}

// Word's marks in the text stream, as antiword and catdoc treat them.
void WordFields::Clean(std::string& text, size_t from) {
  size_t to = from;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case 0x13:  // field begin: its code follows
        if (depth_ < kMaxDepth) in_code_[depth_] = true;
        ++depth_;
        continue;
      case 0x14:  // field separator: its result follows
        if (depth_ > 0 && depth_ <= kMaxDepth) in_code_[depth_ - 1] = false;
        continue;
      case 0x15:  // field end
        if (depth_ > 0) --depth_;
        continue;
      default: break;
    }
    if (InCode()) continue;
    const bool cell_mark = c == 0x07;
    if (cell_mark) {
      // A cell ends with the mark; its row with a second one right after the
      // last cell's, as catdoc reads them.
      text[to++] = after_cell_ ? '\n' : '\t';
    } else if (c == 0x0D || c == 0x0B || c == 0x0C) {
      text[to++] = '\n';  // end of a paragraph, a line, a page or a section
    } else if (c == 0x1E) {
      text[to++] = '-';  // non-breaking hyphen
    } else if ((c >= 0x00 && c <= 0x08) || c == 0x1F) {
      // Anchors of pictures, notes and comments, and optional hyphens: no text.
    } else {
      text[to++] = c;
    }
    after_cell_ = cell_mark;
  }
  text.resize(to);
}

bool WordFields::InCode() const {
  const size_t known = std::min(depth_, kMaxDepth);
  for (size_t i = 0; i < known; ++i) {
    if (in_code_[i]) return true;
  }
  return depth_ > kMaxDepth;
}

void DOCParser::NextPart(uint32_t taken, uint32_t piece_chars) {
  piece_done_ += taken;
  if (taken == 0 || piece_done_ >= piece_chars) {
    ++current_piece_;
    piece_done_ = 0;
  }
  have_text_ = current_piece_ < piece_count_;
}

// Reads up to kPartChars characters of the current piece; a longer piece
// (LibreOffice writes the whole text as one) comes in several parts.
bool DOCParser::ReadPart(std::string& out) {
  const uint32_t i = current_piece_;
  const uint32_t chars = cp_[i + 1] - cp_[i];
  const uint32_t fc_raw = LoadLe<uint32_t>(pcd_.data() + i * 8ull + 2);
  const bool compressed = (fc_raw & 0x40000000u) != 0;
  const uint32_t fc = fc_raw & 0x3FFFFFFFu;
  const uint64_t unit = compressed ? 1 : 2;
  const uint64_t start = compressed ? fc / 2 + uint64_t{piece_done_} : fc + 2ull * piece_done_;
  uint32_t take = std::min(chars - piece_done_, kPartChars);
  // A piece that runs past the stream gives what the stream holds.
  const uint64_t avail = start < word_->size ? (word_->size - start) / unit : 0;
  bool last_part = false;
  if (take > avail) {
    take = static_cast<uint32_t>(avail);
    last_part = true;
  }
  uint32_t consumed = 0;
  util::ScopeGuard move_on([&] { NextPart(last_part ? chars : consumed, chars); });
  if (take == 0) return false;
  reader_.Seek(word_.get(), start);
  if (compressed) {
    reader_.MustReadFile(text8_.get(), take);
    AppendCp1252(text8_.get(), take, out);
    consumed = take;
    return true;
  }
  reader_.MustReadFile(text16_.get(), 2ull * take);
  uint32_t units = take;
  uint16_t last = 0;
  std::memcpy(&last, text16_.get() + 2ull * (take - 1), 2);
  // A surrogate pair cut by the part's end waits for the next part.
  if (!last_part && piece_done_ + take < chars && units > 1 && last >= 0xD800 && last < 0xDC00) --units;
  AppendUtf16Le(text16_.get(), units, out);
  consumed = units;
  return true;
}

void DOCParser::ParseDOCImages() {
  try {
    ParseInlinePictures();
  } catch (const ChpxPastItsPage&) {
    throw;  // the file is corrupted: Parse fails
  } catch (const std::exception& e) {
    SCRIVEL_LOG(logger_, Info, "failed to list doc inline pictures: %s", e.what());
  }
  try {
    ParseFloatingPictures();
  } catch (const std::exception& e) {
    SCRIVEL_LOG(logger_, Info, "failed to list doc floating pictures: %s", e.what());
  }
  have_pictures_ = !pictures_.Empty();
}

void DOCParser::ParseInlinePictures() {
  if (!data_) return;
  const uint32_t lcb = Fib<uint32_t>(kLcbPlcfBteChpx);
  if (lcb > kMaxPlcBteChpx) throw CFB::FileCorrupted();
  if (lcb < 12) return;
  std::vector<uint8_t> plc(lcb);
  reader_.Seek(table_.get(), static_cast<size_t>(Fib<int32_t>(kFcPlcfBteChpx)));
  reader_.MustReadFile(reinterpret_cast<char*>(plc.data()), lcb);
  const uint32_t n = (lcb - 4) / 8;
  std::vector<uint8_t> page(kFkpSize);
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t pn = LoadLe<uint32_t>(plc.data() + 4ull * (n + 1) + 4ull * k) & 0x3FFFFF;
    try {
      reader_.Seek(word_.get(), pn * kFkpSize);
      reader_.MustReadFile(reinterpret_cast<char*>(page.data()), kFkpSize);
      InlinePicturesOfPage(page);
    } catch (const ChpxPastItsPage&) {
      throw;
    } catch (const std::exception& e) {
      SCRIVEL_LOG(logger_, Info, "failed to read doc character page %u, exception: %s", pn, e.what());
    }
  }
}

void DOCParser::InlinePicturesOfPage(const std::vector<uint8_t>& page) {
  const uint8_t crun = page[kFkpSize - 1];
  if (crun > kMaxChpxRuns) throw CFB::FileCorrupted();
  for (uint32_t j = 0; j < crun; ++j) {
    const uint32_t fc = LoadLe<uint32_t>(page.data() + 4ull * j);
    const size_t at = 2ull * page[4ull * (crun + 1) + j];
    if (at == 0) continue;  // no Chpx for this run
    const size_t cb = page[at];
    if (at + cb + 1 > kFkpSize - 1) throw ChpxPastItsPage();
    const uint8_t* grpprl = page.data() + at + 1;
    bool other_data = false;
    int32_t location = -1;
    for (size_t i = 0; i + 2 <= cb;) {
      const uint16_t sprm = LoadLe<uint16_t>(grpprl + i);
      i += 2;
      const size_t size = OperandSize(sprm, grpprl + i, cb - i);
      if (size == 0 || i + size > cb) break;
      if ((sprm & 0x1FF) == 0x006 && grpprl[i] == 1) other_data = true;  // sprmCFData
      if ((sprm & 0x1FFF) == 0x0A03 && size == 4) {                     // sprmCPicLocation
        reader_.Seek(word_.get(), fc);
        if (ReadByte(reader_) == 0x01) location = LoadLe<int32_t>(grpprl + i);
      }
      i += size;
    }
    if (location < 0 || other_data) continue;
    try {
      InlinePictureAt(location);
    } catch (const std::exception& e) {
      SCRIVEL_LOG(logger_, Info, "failed to read doc picture at %d, exception: %s", location, e.what());
    }
  }
}

void DOCParser::InlinePictureAt(int32_t location) {
  char picf[kPicfSize];
  reader_.Seek(data_.get(), static_cast<size_t>(location));
  reader_.MustReadFile(picf, sizeof picf);
  uint64_t pos = static_cast<uint64_t>(location) + kPicfSize;
  if (LoadLe<uint16_t>(reinterpret_cast<const uint8_t*>(picf) + 6) == kMmShapeFile) {
    const uint8_t name_length = ReadByte(reader_);
    pos += 1 + name_length;
    reader_.Seek(data_.get(), pos);
  }
  const ArtHeader shape = ReadArtHeader(&reader_);
  pos += 8ull + shape.length;
  // The shape's own store entry and those right after it, up to the first
  // record that is not a picture. Every step moves forward.
  while (pos < data_->size) {
    reader_.Seek(data_.get(), pos);
    const BlipLocation b = OfficeArtHelper::ExtractPictureFromBStoreBlock(&reader_, word_.get());
    if (b.kind < 0 || b.kind == 2) break;
    const int64_t offset = static_cast<int64_t>(pos) + b.offset;
    if (b.kind == 0 && !pictures_.Contains(data_.get(), offset)) pictures_.Add({data_.get(), offset, b.size});
    pos = static_cast<uint64_t>(offset + b.size);
  }
}

void DOCParser::ParseFloatingPictures() {
  if (Fib<uint32_t>(kLcbDggInfo) == 0) return;
  const uint64_t start = static_cast<uint32_t>(Fib<int32_t>(kFcDggInfo));
  reader_.Seek(table_.get(), start);
  const ArtHeader dgg = ReadArtHeader(&reader_);
  if (dgg.type != kArtDggContainer) return;
  // The store is one of the drawing group's children, not always the second.
  const uint64_t end = std::min<uint64_t>(start + 8 + dgg.length, table_->size);
  uint64_t pos = start + 8, store_end = 0;
  while (pos + 8 <= end) {
    reader_.Seek(table_.get(), pos);
    const ArtHeader h = ReadArtHeader(&reader_);
    pos += 8;
    if (h.type == kArtBStoreContainer) {
      store_end = std::min<uint64_t>(pos + h.length, end);
      break;
    }
    pos += h.length;
  }
  // Entry by entry; an entry whose picture lies in WordDocument sends only
  // that picture there, and the walk goes on with the next entry.
  while (store_end != 0 && pos + 8 <= store_end) {
    reader_.Seek(table_.get(), pos);
    const uint64_t next = pos + 8 + ReadArtHeader(&reader_).length;
    reader_.Seek(table_.get(), pos);
    try {
      const BlipLocation b = OfficeArtHelper::ExtractPictureFromBStoreBlock(&reader_, word_.get());
      if (b.kind < 0) break;
      if (b.kind == 0) pictures_.Add({table_.get(), static_cast<int64_t>(pos) + b.offset, b.size});
      if (b.kind == 2 && !pictures_.Contains(word_.get(), b.offset)) pictures_.Add({word_.get(), b.offset, b.size});
    } catch (const std::exception& e) {
      SCRIVEL_LOG(logger_, Info, "failed to read doc picture entry at %llu, exception: %s",
                  static_cast<unsigned long long>(pos), e.what());
    }
    pos = next;
  }
}

size_t DOCParser::GetPicture(char* buf, size_t len) {
  return pictures_.Copy(reader_, buf, len, have_pictures_, logger_, "doc");
}

}  // namespace scrivel
