/*
 * The Workbook stream is read in two passes: the first lists where pictures lie, the second walks
 * the records for cell values. The text pass runs one value ahead: Parse finds the first, and each
 * GetText hands out next_ and looks for the following one, so HaveText is known beforehand. Shared
 * strings are loaded when the walk meets their table, and later cells refer to them by index. The
 * walk resumes from wherever reader_ stands, and GetPicture moves it, so the text has to be taken
 * before the pictures.
 */
#include "office97/xls_parser.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ios>

namespace scrivel {

namespace {

// BIFF record types.
constexpr uint16_t kFormula = 0x0006;
constexpr uint16_t kContinue = 0x003C;
constexpr uint16_t kMulRk = 0x00BD;
constexpr uint16_t kDrawingGroup = 0x00EB;
constexpr uint16_t kSst = 0x00FC;
constexpr uint16_t kLabelSst = 0x00FD;
constexpr uint16_t kNumber = 0x0203;
constexpr uint16_t kLabel = 0x0204;
constexpr uint16_t kBoolErr = 0x0205;
constexpr uint16_t kString = 0x0207;
constexpr uint16_t kRk = 0x027E;

// The four bytes before a record's data; length does not count them.
struct RecordHeader {
  uint16_t type;
  uint16_t length;
};

RecordHeader ReadRecordHeader(CFB::OleStream& reader) {
  char raw[4];
  reader.MustReadFile(raw, sizeof raw);
  RecordHeader h{LoadLe<uint16_t>(raw), LoadLe<uint16_t>(raw + 2)};
  // This bound is what lets record_ and the buffer in Chars, both kMaxRecord bytes, take a whole
  // record unchecked.
  if (h.length > XLSParser::kMaxRecord) throw CFB::FileCorrupted();
  return h;
}

// Reads string data that goes on in CONTINUE records. A record that is not a
// CONTINUE is left unread, so the walk can go on from it.
class ContinuedData {
 public:
  // The reader must stand at the first unread byte of a record that has left bytes to go.
  ContinuedData(CFB::OleStream& reader, const CFB::COMPOUND_FILE_ENTRY* stream, uint32_t left)
      : reader_(reader), stream_(stream), left_(left) {}

  // A null buf skips the bytes instead. A value may be cut by a record boundary: with 1 byte left,
  // a two-byte read takes that byte, opens the CONTINUE and takes the other there. An empty
  // CONTINUE just leads to the next one.
  void Read(char* buf, size_t n) {
    while (n > 0) {
      if (left_ == 0) NextContinue();
      const size_t take = std::min<size_t>(n, left_);
      if (buf != nullptr) {
        reader_.MustReadFile(buf, take);
        buf += take;
      } else {
        reader_.Advance(take);
      }
      left_ -= static_cast<uint32_t>(take);
      n -= take;
    }
  }
  template <typename T>
  T Value() {
    char raw[sizeof(T)];
    Read(raw, sizeof raw);
    return LoadLe<T>(raw);
  }
  // cch characters; at each CONTINUE a flags byte gives the width of the rest.
  void Chars(uint32_t cch, bool wide, std::string& out) {
    char part[XLSParser::kMaxRecord];
    while (cch > 0) {
      if (left_ == 0) {
        NextContinue();
        // The width can change in mid-string, so the flags byte overrides what the caller passed.
        wide = (Value<uint8_t>() & 0x01) != 0;
      }
      const uint32_t unit = wide ? 2 : 1;
      // Only whole characters are taken from a record. With 5 bytes left and wide text, two
      // characters are read; the odd byte then gives a take of 0, which counts as damage and also
      // keeps the loop from spinning.
      const uint32_t take = std::min(cch, left_ / unit);
      if (take == 0) throw CFB::FileCorrupted();
      Read(part, take * unit);
      if (wide) {
        AppendUtf16Le(part, take, out);
      } else {
        AppendCp1252(part, take, out);
      }
      cch -= take;
    }
  }
  // Skips what is left of the record in hand.
  void SkipRest() {
    // CONTINUE records that follow are not skipped here; NextXLSText passes over them as records
    // that are not cells.
    reader_.Advance(left_);
    left_ = 0;
  }

 private:
  void NextContinue() {
    const size_t at = reader_.TellG();
    const RecordHeader h = ReadRecordHeader(reader_);
    if (h.type != kContinue) {
      // left_ is still 0 at this point, so a later SkipRest does not move past the record just put
      // back.
      reader_.Seek(stream_, at);
      throw CFB::FileCorrupted();
    }
    left_ = h.length;
  }

  CFB::OleStream& reader_;
  const CFB::COMPOUND_FILE_ENTRY* stream_;
  uint32_t left_;
};

// One XLUnicodeRichExtendedString of the shared string table.
void ReadSSTString(ContinuedData& data, std::string& out) {
  const uint16_t cch = data.Value<uint16_t>();
  const uint8_t flags = data.Value<uint8_t>();
  if (cch > XLSParser::kMaxChars) throw CFB::FileCorrupted();
  // Both counts stand before the characters, but the data they count comes after them. With flags
  // 0x0D the text is wide and both counts are present, so the characters begin 9 bytes in.
  const uint16_t runs = (flags & 0x08) ? data.Value<uint16_t>() : 0;
  const int32_t ext = (flags & 0x04) ? data.Value<int32_t>() : 0;
  if (ext < 0) throw CFB::FileCorrupted();
  data.Chars(cch, (flags & 0x01) != 0, out);
  // Formatting runs and extension data are skipped so that the next string starts at the right
  // byte: 2 runs and 10 extension bytes make 18.
  data.Read(nullptr, 4ull * runs + static_cast<uint32_t>(ext));
}

const char* ErrorText(uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    default: return "#ERR!";
  }
}

void AppendBoolErr(uint8_t value, bool error, std::string& out) {
  out += error ? ErrorText(value) : (value != 0 ? "TRUE" : "FALSE");
}

// Excel 2.x to 4.0 kept a worksheet as bare BIFF records, no compound file:
// it starts with a BOF record (0x0009, 0x0209 or 0x0409) of a few bytes.
bool IsOlderWorksheet(const std::filesystem::path& path) {
  unsigned char head[4] = {};
  const char* why = nullptr;
  const int fd = util::OpenRegularFile(path.c_str(), &why);  // a FIFO must not block here
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  const bool bof = head[0] == 0x09 && (head[1] == 0x00 || head[1] == 0x02 || head[1] == 0x04);
  // Bytes 2 and 3 are the record length, low byte first: 09 04 06 00 is type 0x0409 with 6 bytes
  // of data. The test on n rejects a file shorter than a header.
  return n == static_cast<ssize_t>(sizeof head) && bof && head[3] == 0 && head[2] >= 4 && head[2] <= 16;
}

}  // namespace

void AppendNumber(double value, std::string& out) {
  // As a spreadsheet shows a cell in General format: whole numbers below
  // 10^15 in full (1000000, not 1e+06), anything else with at most 15
  // significant digits (1419373.47027423; the 16th and 17th digits of a
  // double are noise a reader of the sheet never sees).
  char buf[64];
  int n = 0;
  if (value == 0) {
    n = std::snprintf(buf, sizeof buf, "0");  // -0 too
  } else if (std::fabs(value) < 1e15 && std::nearbyint(value) == value) {
    n = std::snprintf(buf, sizeof buf, "%.0f", value);
  } else {
    // At 15 digits 0.30000000000000004 comes out as 0.3. NaN and infinities fail the test above
    // and land here too.
    n = std::snprintf(buf, sizeof buf, "%.15g", value);
  }
  if (n > 0) out.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

void AppendRk(uint32_t rk, std::string& out) {
  double value = 0;
  // Bit 1 selects a 30-bit integer, otherwise the upper 30 bits of a double; bit 0 asks for
  // division by 100. 0x134B has both bits set: 4939 >> 2 is 1234, shown as 12.34. 0x3FF00000 has
  // neither and is 1.
  if (rk & 0x02) {
    // The cast to signed comes before the shift so that negative integers keep their sign:
    // 0xFFFFFFFE gives -1.
    const int32_t integer = static_cast<int32_t>(rk) >> 2;
    if (!(rk & 0x01)) {
      out += std::to_string(integer);
      return;
    }
    value = integer;
  } else {
    const uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  if (rk & 0x01) value /= 100;
  AppendNumber(value, out);
}

void XLSRecordReader::ReadHeader() {
  const RecordHeader h = ReadRecordHeader(*reader_);
  type_ = h.type;
  length_ = h.length;
  offset_ = 0;
}

void XLSRecordReader::Cross(char* buf, size_t n) {
  while (n > 0) {
    // The next header is read only when more bytes are wanted, so a read ending exactly at a
    // record's end leaves the reader in front of that header. The type of the record entered is
    // not checked.
    if (offset_ >= length_) {
      ReadHeader();
      continue;
    }
    const size_t take = std::min<uint64_t>(n, length_ - offset_);
    if (buf != nullptr) {
      reader_->MustReadFile(buf, take);
      buf += take;
    } else {
      reader_->Advance(take);
    }
    offset_ += take;
    n -= take;
  }
}

bool XLSRecordReader::NextRecord() {
  // Drops what the caller left unread of the current record; on a fresh reader both fields are 0
  // and nothing is skipped.
  if (offset_ < length_) reader_->Advance(length_ - offset_);
  offset_ = length_;
  while (reader_->Left() >= 4) {
    ReadHeader();
    if (type_ != kContinue) return true;
    reader_->Advance(length_);
    offset_ = length_;
  }
  return false;
}

XLSParser::XLSParser(Logger* logger) : Office97Format(logger), record_(new char[kMaxRecord]) {}

void XLSParser::Close() {
  reader_.Close();
  workbook_.reset();
  pictures_.clear();
  current_picture_ = 0;
  have_text_ = have_pictures_ = false;
  sst_.clear();
  sst_.shrink_to_fit();
  sst_starts_.clear();
  sst_starts_.shrink_to_fit();
  formula_string_ = false;
  next_.clear();
}

bool XLSParser::Parse(const std::filesystem::path& path) {
  Close();
  try {
    workbook_ = OpenStream(path, "Workbook", {{"Book", "an Excel 5.0/95 workbook"}});
    // Pictures never cost the text: a broken drawing group only loses pictures.
    try {
      ParsePictures();
    } catch (const std::exception& e) {
      SCRIVEL_LOG(logger_, Info, "failed to list xls pictures: %s", e.what());
    }
    have_pictures_ = !pictures_.empty();
    // The picture pass has moved the reader, so the text pass starts over from the beginning.
    reader_.Seek(workbook_.get(), 0);
    // A workbook without cell values still parses; have_text_ then stays false.
    NextXLSText();
  } catch (const std::exception& e) {
    // The file is tested for the older form only after a failure, and the test merely changes the
    // error that is logged.
    if (!IsOlderWorksheet(path)) return ParseFailed(path, e);
    return ParseFailed(path, CFB::CFBException(OlderFormText("an Excel 2.x-4.0 worksheet")));
  }
  return true;
}

// Walks records until one gives a cell value, which goes to next_.
void XLSParser::NextXLSText() {
  // Cleared first, so reaching the end of the stream or an exception leaves no text announced.
  have_text_ = false;
  next_.clear();
  while (reader_.Left() >= 4) {
    const RecordHeader h = ReadRecordHeader(reader_);
    if (h.type == kSst) {
      ExtractSST(h.length);
      continue;
    }
    // A STRING record counts only after a formula has announced it. Other records may stand
    // between the two, since the flag stays set until the string is met.
    if (h.type == kString && formula_string_) {
      formula_string_ = false;
      ContinuedData data(reader_, workbook_.get(), h.length);
      const uint16_t cch = data.Value<uint16_t>();
      const bool wide = (data.Value<uint8_t>() & 0x01) != 0;
      data.Chars(cch, wide, next_);
      data.SkipRest();
      have_text_ = true;
      return;
    }
    const bool cell = h.type == kNumber || h.type == kRk || h.type == kMulRk || h.type == kLabel ||
                      h.type == kLabelSst || h.type == kBoolErr || h.type == kFormula;
    if (!cell) {
      reader_.Advance(h.length);
      continue;
    }
    reader_.MustReadFile(record_.get(), h.length);
    // A false answer has added nothing to next_, so the walk simply goes on to the next record.
    if (FormatRecord(h.type, h.length)) {
      have_text_ = true;
      return;
    }
  }
}

// The value of a cell record held in record_; false when it gives none.
bool XLSParser::FormatRecord(uint16_t type, uint16_t length) {
  // In the single-cell records the first 6 bytes are row, column and format index, and the value
  // starts at 6. Each length test covers the bytes its case reads.
  const char* r = record_.get();
  switch (type) {
    case kNumber:
      if (length < 14) return false;
      AppendNumber(LoadLe<double>(r + 6), next_);
      return true;
    case kRk:
      if (length < 10) return false;
      AppendRk(LoadLe<uint32_t>(r + 6), next_);
      next_.push_back('\t');
      return true;
    case kMulRk:
      if (length < 12) return false;
      // After row and first column come 6-byte items, a format index and an RK number, and the
      // last 2 bytes are the last column. A length of 18 gives items at 4 and 10; at 16 the test
      // fails.
      for (uint32_t at = 4; at + 6 <= length - 2u; at += 6) {
        AppendRk(LoadLe<uint32_t>(r + at + 2), next_);
        next_.push_back('\t');
      }
      return true;
    case kLabel: {
      if (length < 9) return false;
      const bool wide = (r[8] & 0x01) != 0;
      // The count is cut to what the record holds: a wide label of length 15 has room for 3
      // characters, even if it claims 5.
      const uint32_t cch = std::min<uint32_t>(LoadLe<uint16_t>(r + 6), (length - 9u) / (wide ? 2 : 1));
      if (wide) {
        AppendUtf16Le(r + 9, cch, next_);
      } else {
        AppendCp1252(r + 9, cch, next_);
      }
      return true;
    }
    case kLabelSst: {
      if (length < 10) return false;
      const uint32_t index = LoadLe<uint32_t>(r + 6);
      if (index >= sst_starts_.size()) return false;
      // A string ends where the next one starts, the last at the end of sst_. With starts 0, 5, 9
      // and 12 bytes in all, index 1 gives 4 bytes and index 2 gives 3.
      const size_t end = index + 1 < sst_starts_.size() ? sst_starts_[index + 1] : sst_.size();
      next_.append(sst_, sst_starts_[index], end - sst_starts_[index]);
      return true;
    }
    case kBoolErr:
      if (length < 8) return false;
      AppendBoolErr(static_cast<uint8_t>(r[6]), r[7] != 0, next_);
      return true;
    case kFormula:
      if (length < 20) return false;
      // 0xFFFF in the top two bytes of the 8-byte result means it is not a number; then byte 6
      // tells the kind and byte 8 holds the boolean or error code.
      if (LoadLe<uint16_t>(r + 12) != 0xFFFF) {
        AppendNumber(LoadLe<double>(r + 6), next_);
        return true;
      }
      switch (r[6]) {
        case 0: formula_string_ = true; return false;  // the STRING record that follows
        case 1:
        case 2: AppendBoolErr(static_cast<uint8_t>(r[8]), r[6] == 2, next_); return true;
        default: return false;  // an empty result
      }
    default: return false;
  }
}

// Reads the shared strings into memory for the LABELSST cells. A damaged
// table keeps the strings read before the damage.
void XLSParser::ExtractSST(uint16_t length) {
  ContinuedData data(reader_, workbook_.get(), length);
  const int32_t total = data.Value<int32_t>();
  const int32_t unique = data.Value<int32_t>();
  // Thrown outside the try below, so a table with a negative count ends the walk instead of being
  // kept in part.
  if (total < 0 || unique < 0) throw CFB::FileCorrupted();
  try {
    for (int32_t i = 0; i < unique; ++i) {
      // The start is noted before the string is read, so after a failure the last start marks the
      // broken string. If the third fails with starts 0, 5, 9, sst_ is cut back to 9 bytes and the
      // starts to 0, 5.
      sst_starts_.push_back(sst_.size());
      ReadSSTString(data, sst_);
    }
  } catch (const std::exception& e) {
    // Damage inside the table (not a failing file) keeps the strings before it.
    if (dynamic_cast<const std::ios_base::failure*>(&e) != nullptr) throw;
    SCRIVEL_LOG(logger_, Info, "failed to read xls shared strings: %s", e.what());
    sst_.resize(sst_starts_.empty() ? 0 : sst_starts_.back());
    if (!sst_starts_.empty()) sst_starts_.pop_back();
  }
  // After damage in mid-record this moves to the record's end, so that the walk meets a header
  // next.
  data.SkipRest();
}

void XLSParser::ParsePictures() {
  reader_.Seek(workbook_.get(), 0);
  XLSRecordReader records(&reader_);
  while (records.NextRecord()) {
    if (records.GetRecordType() != kDrawingGroup) continue;
    try {
      // A CFBException costs only the rest of this group, and the loop looks for another; other
      // exceptions reach Parse and end the listing.
      PicturesOfGroup(records);
    } catch (const CFB::CFBException& e) {
      SCRIVEL_LOG(logger_, Info, "failed to read xls drawing group: %s", e.what());
    }
  }
}

// The picture store is one of the drawing group's children; LibreOffice puts
// others before it, or none at all.
void XLSParser::PicturesOfGroup(XLSRecordReader& records) {
  // Headers are read through records, not reader_, because a record boundary may cut them.
  const ArtHeader dgg = ReadArtHeader(&records);
  if (dgg.type != kArtDggContainer) throw CFB::FileCorrupted();
  uint64_t seen = 0, store_length = 0;
  bool found = false;
  // seen counts the bytes of the group used so far, headers included, so the search stops when no
  // further child header fits.
  while (!found && seen + 8 <= dgg.length) {
    const ArtHeader h = ReadArtHeader(&records);
    seen += 8;
    if (h.type == kArtBStoreContainer) {
      found = true;
      store_length = h.length;
    } else {
      records.Advance(h.length);
      seen += h.length;
    }
  }
  uint64_t consumed = 0;
  while (found && consumed < store_length) {
    const BlipLocation b = OfficeArtHelper::ExtractPictureFromBStoreBlock(&records, nullptr);
    if (b.kind < 0) break;
    if (b.kind == 0) {
      const auto [offset, length] = records.GetOffsetSize();
      // The reader stands at the picture's first byte here. The place within the record is kept as
      // well, because GetPicture must know how many bytes come before the next record header.
      pictures_.push_back({reader_.TellG(), offset, length, b.size});
    }
    // The block's bytes before the picture are already read, so only the picture is skipped, while
    // consumed counts both.
    records.Advance(static_cast<size_t>(b.size));
    consumed += static_cast<uint64_t>(b.offset + b.size);
  }
}

bool XLSParser::GetText(std::string& out) {
  if (!have_text_) return false;
  out += next_;
  out.push_back('\n');
  try {
    NextXLSText();
  } catch (const std::exception& e) {
    // The chunk already appended is still returned; only the text after it is lost.
    have_text_ = false;
    SCRIVEL_LOG(logger_, Info, "failed to get xls text, error: %s, exception: %s", util::ErrnoText(), e.what());
  }
  return true;
}

size_t XLSParser::GetPicture(char* buf, size_t len) {
  if (!have_pictures_ || current_picture_ >= pictures_.size()) return 0;
  // Runs on every return below, so a picture that is too long or unreadable is also passed over.
  util::ScopeGuard next([&] {
    if (++current_picture_ >= pictures_.size()) have_pictures_ = false;
  });
  const XLSPicture& p = pictures_[current_picture_];
  if (p.size <= 0 || static_cast<uint64_t>(p.size) > len) return 0;
  try {
    reader_.Seek(workbook_.get(), p.position);
    XLSRecordReader records(&reader_);
    // Resumes in mid-record: with offset 8000, length 8224 and size 1000, 224 bytes are read, then
    // a header, then the other 776.
    records.SetOffsetSize(p.offset, p.length);
    records.MustReadFile(buf, static_cast<size_t>(p.size));
    return static_cast<size_t>(p.size);
  } catch (const std::exception& e) {
    // Drops the remaining pictures: the guard steps past the end and clears have_pictures_.
    current_picture_ = pictures_.size();
    SCRIVEL_LOG(logger_, Info, "failed to get xls picture, error: %s, exception: %s", util::ErrnoText(), e.what());
    return 0;
  }
}

}  // namespace scrivel
