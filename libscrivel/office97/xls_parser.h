// Excel 97-2003 workbooks (BIFF8): cell values in record order (shared
// strings through their cells), then the drawing group's pictures.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "office97/office97_parser.h"

namespace scrivel {

// Reads record data of the Workbook stream across record boundaries, for
// the picture store that BIFF cuts into records of at most 8224 bytes.
class XLSRecordReader : public CFB::OLEReader {
 public:
  explicit XLSRecordReader(CFB::OleStream* reader) : reader_(reader) {}

  void MustReadFile(char* buf, size_t n) override { Cross(buf, n); }
  void Advance(size_t n) override { Cross(nullptr, n); }
  // The records are read in order only.
  void Seek(const CFB::COMPOUND_FILE_ENTRY*, size_t) override { throw CFB::FileCorrupted(); }
  // Moves to the next record that is not a CONTINUE; false at the stream's end.
  bool NextRecord();
  uint16_t GetRecordType() const { return type_; }
  std::pair<uint64_t, uint64_t> GetOffsetSize() const { return {offset_, length_}; }
  void SetOffsetSize(uint64_t offset, uint64_t length) {
    offset_ = offset;
    length_ = static_cast<uint16_t>(length);
  }

 private:
  void Cross(char* buf, size_t n);
  void ReadHeader();

  CFB::OleStream* reader_;
  uint16_t type_ = 0;
  uint16_t length_ = 0;
  uint64_t offset_ = 0;
};

class XLSParser : public Office97Format {
 public:
  static constexpr uint16_t kMaxRecord = 8224;
  // Excel's own limit on the characters of a cell.
  static constexpr uint16_t kMaxChars = 32767;

  explicit XLSParser(Logger* logger);
  ~XLSParser() override { Close(); }

  void Close() override;
  bool Parse(const std::filesystem::path& path) override;
  bool GetText(std::string& out) override;
  size_t GetPicture(char* buf, size_t len) override;

 private:
  struct XLSPicture {
    uint64_t position;
    uint64_t offset;
    uint64_t length;
    int64_t size;
  };

  void NextXLSText();
  bool FormatRecord(uint16_t type, uint16_t length);
  void ExtractSST(uint16_t length);
  void ParsePictures();
  void PicturesOfGroup(XLSRecordReader& records);

  std::unique_ptr<CFB::COMPOUND_FILE_ENTRY> workbook_;
  std::unique_ptr<char[]> record_;
  // The shared strings as UTF-8, one after another, and where each starts.
  std::string sst_;
  std::vector<size_t> sst_starts_;
  bool formula_string_ = false;  // a FORMULA's string result follows in a STRING record
  std::string next_;             // the text of the next chunk, found ahead
  std::vector<XLSPicture> pictures_;
  size_t current_picture_ = 0;
};

// A number cell as the shortest text that reads back to the same double.
void AppendNumber(double value, std::string& out);
// An RK number as its cell value.
void AppendRk(uint32_t rk, std::string& out);

}  // namespace scrivel
