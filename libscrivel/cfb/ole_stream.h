// The Office 97 parsers' side of the compound-file reader. Those parsers
// read deeply nested records and give up on a file as a whole, so they work
// with exceptions, caught at their entry points (Parse, GetText,
// GetPicture); the reader itself never throws. OleStream turns each failed
// reader Status into the exception of its kind, at this one place:
// kWrongFormat -> WrongFormat, kCorrupted -> FileCorrupted, kIo ->
// std::ios_base::failure, kOutOfRange -> std::out_of_range, kInvalidEntry ->
// std::invalid_argument, kBadName -> std::range_error.
#pragma once

#include <stdexcept>
#include <string>

#include "cfb/compound_file_reader.h"

namespace CFB {

class CFBException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class WrongFormat : public CFBException {
 public:
  WrongFormat() : CFBException("Wrong file format") {}
};
class FileCorrupted : public CFBException {
 public:
  FileCorrupted() : CFBException("File corrupted") {}
};

// Throws the exception of st's kind; nothing when st is ok.
void Check(const Status& st);
template <class T>
T Check(Result<T> r) {
  Check(r.status());
  return std::move(*r);
}

// What the OfficeArt picture-block reader needs of a stream reader.
class OLEReader {
 public:
  virtual ~OLEReader() = default;
  // Reads exactly n bytes of the current stream or throws.
  virtual void MustReadFile(char* buf, size_t n) = 0;
  // Makes entry the current stream, the cursor at offset.
  virtual void Seek(const COMPOUND_FILE_ENTRY* entry, size_t offset) = 0;
  // Moves the cursor n bytes forward without reading.
  virtual void Advance(size_t n) = 0;
};

// A CompoundFileReader whose failures are thrown (see above).
class OleStream : public OLEReader {
 public:
  void OpenCFB(const std::filesystem::path& path) { Check(reader_.OpenCFB(path)); }
  void Close() { reader_.Close(); }
  EntryPtr GetRootEntry() { return Check(reader_.GetRootEntry()); }
  EntryPtr GetEntry(uint32_t id) { return Check(reader_.GetEntry(id)); }
  EntryPtr FindObject(uint32_t id, const char* name) { return Check(reader_.FindObject(id, name)); }
  void MustReadFile(char* buf, size_t n) override { Check(reader_.ReadExact(buf, n)); }
  void Seek(const COMPOUND_FILE_ENTRY* entry, size_t offset) override { Check(reader_.Seek(entry, offset)); }
  void Advance(size_t n) override { Check(reader_.Advance(n)); }
  size_t ReadFile(char* buf, size_t n) { return Check(reader_.ReadFile(buf, n)); }

  bool IsEof() const { return reader_.IsEof(); }
  size_t TellG() const { return reader_.TellG(); }
  uint64_t Left() const { return reader_.Left(); }

 private:
  CompoundFileReader reader_;
};

}  // namespace CFB
