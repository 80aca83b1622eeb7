// Read-only reader of Compound File Binary files (the container of Word,
// Excel and PowerPoint 97-2003 documents).
//
// Errors are exceptions, caught by the Office 97 parsers at their entry
// points: WrongFormat, FileCorrupted, std::ios_base::failure for a file that
// cannot be opened or read, std::out_of_range for positions past a stream or
// a chain, std::invalid_argument for an entry id beyond the file.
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
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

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

class CompoundFileReader : public OLEReader {
 public:
  // Visitor of EnumFiles: entry, parent path (names joined by line feeds), level.
  using Visitor = std::function<void(const COMPOUND_FILE_ENTRY*, const std::u16string&, int)>;

  CompoundFileReader();
  ~CompoundFileReader() override;
  CompoundFileReader(const CompoundFileReader&) = delete;
  CompoundFileReader& operator=(const CompoundFileReader&) = delete;

  void OpenCFB(const std::filesystem::path& path);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  std::unique_ptr<COMPOUND_FILE_ENTRY> GetRootEntry() { return GetEntry(0); }
  // None for kNoStream.
  std::unique_ptr<COMPOUND_FILE_ENTRY> GetEntry(uint32_t id);
  // Searches the sibling tree from id (not the children) for the name.
  std::unique_ptr<COMPOUND_FILE_ENTRY> FindObject(uint32_t id, const char* name);
  void EnumFiles(const COMPOUND_FILE_ENTRY* entry, int maxLevel, const Visitor& visitor);

  void MustReadFile(char* buf, size_t n) override;
  void Seek(const COMPOUND_FILE_ENTRY* entry, size_t offset) override;
  void Advance(size_t n) override;
  // Up to n bytes of the current stream; fewer when it or its chain ends.
  size_t ReadFile(char* buf, size_t n);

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
  static std::string EntryName(const COMPOUND_FILE_ENTRY* entry);

 private:
  // A followed chain: the sectors in order, and why it stopped.
  struct Chain {
    std::vector<uint32_t> sectors;
    bool corrupt = false;  // stopped at a bad sector number, not at its end
  };
  using ChainKey = std::tuple<uint32_t, bool, uint64_t>;

  uint32_t GetNextSector(uint32_t sector);
  uint32_t GetFATSectorLocation(uint32_t index);
  uint32_t GetNextMiniSector(uint32_t mini_sector);
  Chain Follow(uint32_t start, uint64_t max_count, bool mini);
  const Chain& StreamChain(uint32_t start, uint64_t size, bool mini);
  Chain NewChain(uint32_t start, uint64_t size, bool mini);
  const Chain& DirectoryChain();
  const Chain& MiniStreamChain();
  const Chain& MiniFatChain();
  // File offset of a byte of a chain; throws when it lies outside the chain or file.
  uint64_t ChainAddress(const Chain& chain, uint64_t pos, uint32_t unit, const char* ended);
  uint64_t MiniStreamAddress(uint64_t ministream_pos);
  uint64_t SectorAddress(uint32_t sector, uint64_t offset) const;
  uint64_t CurrentAddress();
  uint32_t ReadUint32At(uint64_t offset);
  void ReadAt(uint64_t offset, char* buf, size_t n);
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
// UTF-8 of a UTF-16 string; an unpaired surrogate throws std::range_error.
std::string UTF16ToUTF8(const std::u16string& in);
void AppendUTF16AsUTF8(const char16_t* units, size_t count, std::string& out);
// UTF-16LE bytes (count units) as UTF-8, up to the first zero unit.
void AppendUTF16LEAsUTF8(const char* bytes, size_t count, std::string& out);
}  // namespace helper

}  // namespace CFB
