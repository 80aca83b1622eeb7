// Read-only reader of Compound File Binary files (the container of Word,
// Excel and PowerPoint 97-2003 documents).
//
// Nothing here throws: every operation that can fail answers a Status (or a
// Result carrying its value) that must be looked at. The codes say what
// kind of failure it was: a file that is not a compound file, one whose
// structures are broken, one that cannot be opened or read, a position past
// a stream or a chain, an entry id beyond the file, a name that is not valid
// UTF-16.
//
// Chains are followed once per stream and kept as sector lists for the life
// of the open file (4 bytes per sector), so seeking and reading cost the same
// wherever the cursor goes. Every walk is bounded by the number of sectors or
// entries the file can hold, so crafted cycles end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace CFB {

enum class Errc {
  kOk = 0,
  kWrongFormat,    // not a compound file
  kCorrupted,      // broken structures
  kIo,             // cannot be opened or read
  kOutOfRange,     // a position past a stream or a chain
  kInvalidEntry,   // an entry id beyond the file
  kBadName,        // UTF-16 text that does not convert
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Errc code, std::string message) : code_(code), message_(std::move(message)) {}
  static Status Ok() { return {}; }
  static Status WrongFormat() { return {Errc::kWrongFormat, "Wrong file format"}; }
  static Status Corrupted() { return {Errc::kCorrupted, "File corrupted"}; }

  bool ok() const { return code_ == Errc::kOk; }
  Errc code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Errc code_ = Errc::kOk;
  std::string message_;
};

// A value, or the Status that says why there is none.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {}  // NOLINT: a failed status

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  T& value() { return value_; }
  T& operator*() { return value_; }
  T* operator->() { return &value_; }

 private:
  T value_{};
  Status status_;
};

#pragma pack(push, 1)
struct COMPOUND_FILE_HDR {
  uint8_t signature[8];
  uint8_t clsid[16];
  uint16_t minorVersion;
  uint16_t majorVersion;
  uint16_t byteOrder;
  uint16_t sectorShift;
  uint16_t miniSectorShift;
  uint8_t reserved[6];
  uint32_t numDirectorySector;
  uint32_t numFATSector;
  uint32_t firstDirectorySectorLocation;
  uint32_t transactionSignatureNumber;
  uint32_t miniStreamCutoffSize;
  uint32_t firstMiniFATSectorLocation;
  uint32_t numMiniFATSector;
  uint32_t firstDIFATSectorLocation;
  uint32_t numDIFATSector;
  uint32_t headerDIFAT[109];
};

struct COMPOUND_FILE_ENTRY {
  uint16_t name[32];
  uint16_t nameLen;
  uint8_t type;
  uint8_t colorFlag;
  uint32_t leftSiblingID;
  uint32_t rightSiblingID;
  uint32_t childID;
  uint8_t clsid[16];
  uint32_t stateBits;
  uint64_t creationTime;
  uint64_t modifiedTime;
  uint32_t startSectorLocation;
  uint64_t size;
};
#pragma pack(pop)
static_assert(sizeof(COMPOUND_FILE_HDR) == 512);
static_assert(sizeof(COMPOUND_FILE_ENTRY) == 128);

// Wire constants.
inline constexpr uint64_t kSignature = 0xE11AB1A1E011CFD0ull;
inline constexpr uint32_t kMaxRegSect = 0xFFFFFFF9;
inline constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kNoStream = 0xFFFFFFFF;
inline constexpr uint32_t kMiniSectorSize = 64;
inline constexpr uint32_t kHeaderDifatCount = 109;
inline constexpr uint8_t kStreamObject = 2;

using EntryPtr = std::unique_ptr<COMPOUND_FILE_ENTRY>;

class CompoundFileReader {
 public:
  // Visitor of EnumFiles: entry, parent path (names joined by line feeds), level.
  using Visitor = std::function<void(const COMPOUND_FILE_ENTRY*, const std::u16string&, int)>;

  CompoundFileReader();
  ~CompoundFileReader();
  CompoundFileReader(const CompoundFileReader&) = delete;
  CompoundFileReader& operator=(const CompoundFileReader&) = delete;

  Status OpenCFB(const std::filesystem::path& path);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  Result<EntryPtr> GetRootEntry() { return GetEntry(0); }
  // A null entry for kNoStream.
  Result<EntryPtr> GetEntry(uint32_t id);
  // Searches the sibling tree from id (not the children) for the name; a
  // null entry when it is not there.
  Result<EntryPtr> FindObject(uint32_t id, const char* name);
  Status EnumFiles(const COMPOUND_FILE_ENTRY* entry, int maxLevel, const Visitor& visitor);

  // Makes entry the current stream, the cursor at offset.
  Status Seek(const COMPOUND_FILE_ENTRY* entry, size_t offset);
  // Moves the cursor n bytes forward without reading.
  Status Advance(size_t n);
  // Up to n bytes of the current stream; fewer when it or its chain ends.
  Result<size_t> ReadFile(char* buf, size_t n);
  // Exactly n bytes of the current stream, or kCorrupted.
  Status ReadExact(char* buf, size_t n);

  bool IsEof() const { return left_ == 0; }
  size_t TellG() const { return static_cast<size_t>(size_ - left_); }
  uint32_t LeftBytes() const { return static_cast<uint32_t>(left_); }
  uint64_t StreamSize() const { return size_; }
  uint64_t Left() const { return left_; }
  const COMPOUND_FILE_HDR& GetFileInfo() const { return hdr_; }
  uint32_t SectorSize() const { return sector_size_; }

  static bool IsStream(const COMPOUND_FILE_ENTRY* entry) { return entry->type == kStreamObject; }
  static bool IsPropertyStream(const COMPOUND_FILE_ENTRY* entry) { return entry->name[0] == 0x0005; }
  // The entry's name as UTF-8.
  static Result<std::string> EntryName(const COMPOUND_FILE_ENTRY* entry);

 private:
  // A followed chain: the sectors in order, and why it stopped.
  struct Chain {
    std::vector<uint32_t> sectors;
    bool corrupt = false;  // stopped at a bad sector number, not at its end
  };
  using ChainKey = std::tuple<uint32_t, bool, uint64_t>;

  Result<uint32_t> GetNextSector(uint32_t sector);
  Result<uint32_t> GetFATSectorLocation(uint32_t index);
  Result<uint32_t> GetNextMiniSector(uint32_t mini_sector);
  Chain Follow(uint32_t start, uint64_t max_count, bool mini);
  const Chain& StreamChain(uint32_t start, uint64_t size, bool mini);
  Chain NewChain(uint32_t start, uint64_t size, bool mini);
  const Chain& DirectoryChain();
  const Chain& MiniStreamChain();
  const Chain& MiniFatChain();
  // File offset of a byte of a chain; fails when it lies outside the chain or file.
  Result<uint64_t> ChainAddress(const Chain& chain, uint64_t pos, uint32_t unit, const char* ended);
  Result<uint64_t> MiniStreamAddress(uint64_t ministream_pos);
  Result<uint64_t> SectorAddress(uint32_t sector, uint64_t offset) const;
  Result<uint64_t> CurrentAddress();
  Result<uint32_t> ReadUint32At(uint64_t offset);
  Status ReadAt(uint64_t offset, char* buf, size_t n);
  uint64_t FileSectors() const { return file_size_ / sector_size_ + 1; }
  void ResetState();

  int fd_ = -1;
  uint64_t file_size_ = 0;
  COMPOUND_FILE_HDR hdr_{};
  uint32_t sector_size_ = 512;
  uint32_t mini_sector_size_ = kMiniSectorSize;
  uint32_t mini_stream_start_ = 0;
  uint64_t mini_stream_size_ = 0;

  // FAT sector numbers beyond the header's 109, read from the DIFAT chain as needed.
  std::vector<uint32_t> difat_;
  uint32_t difat_next_ = kEndOfChain;
  uint64_t difat_sectors_read_ = 0;
  std::map<ChainKey, Chain> chains_;
  ChainKey last_key_{};
  const Chain* last_chain_ = nullptr;

  // The cursor: stream chain, position, size and bytes left.
  const Chain* chain_ = nullptr;
  bool mini_ = false;
  uint64_t pos_ = 0;
  uint64_t size_ = 0;
  uint64_t left_ = 0;

  // One aligned block of the file, for the many small reads.
  static constexpr size_t kBlockSize = 64 * 1024;
  std::unique_ptr<char[]> block_;
  uint64_t block_offset_ = 0;
  size_t block_len_ = 0;
};

namespace helper {
// UTF-8 of a UTF-16 string; kBadName for an unpaired surrogate.
Result<std::string> UTF16ToUTF8(const std::u16string& in);
// Appends the UTF-8 of count units; on kBadName out is left as it was.
Status AppendUTF16AsUTF8(const char16_t* units, size_t count, std::string& out);
// UTF-16LE bytes (count units) as UTF-8, up to the first zero unit.
Status AppendUTF16LEAsUTF8(const char* bytes, size_t count, std::string& out);
}  // namespace helper

}  // namespace CFB
