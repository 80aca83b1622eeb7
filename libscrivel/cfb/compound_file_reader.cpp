/*
 * Reads directory entries and streams from a compound file by turning positions into file offsets
 * through chains of sectors. OpenCFB must succeed first: it loads the header and the root entry,
 * which locates the mini stream. FindObject and EnumFiles then walk the directory, Seek places a
 * cursor in a stream, and ReadFile and Advance move it. Chains are followed through the FAT or
 * mini FAT once and kept in chains_, and small reads share one block buffer, so even lookups
 * change the reader's state.
 */
#include "cfb/compound_file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "qv/endian.h"
#include "util.h"

namespace CFB {

namespace {

Status ReadFailure(std::string what) { return {Errc::kIo, std::move(what)}; }
constexpr const char* kPastEnd = "cfb: read past the end of the file";

// Avoids the usual a + b - 1, which would wrap for the near-UINT64_MAX sizes that the directory
// and mini FAT chains pass in.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

CompoundFileReader::CompoundFileReader() : block_(new char[kBlockSize]) {}

CompoundFileReader::~CompoundFileReader() { Close(); }

// chain_ and last_chain_ point into chains_, so they must be cleared together with it. A zero
// block_len_ empties the read window, which keeps one file's bytes from answering reads of the
// next. With left_ at 0, ReadFile returns 0 bytes without touching the null chain_.
void CompoundFileReader::ResetState() {
  file_size_ = 0;
  sector_size_ = 512;
  mini_sector_size_ = kMiniSectorSize;
  mini_stream_start_ = 0;
  mini_stream_size_ = 0;
  difat_.clear();
  difat_next_ = kEndOfChain;
  difat_sectors_read_ = 0;
  chains_.clear();
  last_chain_ = nullptr;
  chain_ = nullptr;
  mini_ = false;
  pos_ = size_ = left_ = 0;
  block_offset_ = 0;
  block_len_ = 0;
}

void CompoundFileReader::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ResetState();
}

Status CompoundFileReader::OpenCFB(const std::filesystem::path& path) {
  if (fd_ >= 0) return ReadFailure("cfb: reader already open");
  const char* why = nullptr;
  fd_ = scrivel::util::OpenRegularFile(path.c_str(), &why);
  if (fd_ < 0) return ReadFailure(std::string("cfb: cannot open file: ") + why);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return ReadFailure("cfb: cannot stat file");
  file_size_ = static_cast<uint64_t>(st.st_size);
  if (Status read = ReadAt(0, reinterpret_cast<char*>(&hdr_), sizeof hdr_); !read.ok()) return read;
  uint64_t signature = 0;
  std::memcpy(&signature, hdr_.signature, sizeof signature);
  if (signature != kSignature) return Status::WrongFormat();
  sector_size_ = hdr_.majorVersion == 3 ? 512 : 4096;
  // The smallest file has the header, a FAT sector and a directory sector: 1536 bytes with
  // 512-byte sectors.
  if (file_size_ < 3ull * sector_size_) return Status::Corrupted();
  difat_next_ = hdr_.firstDIFATSectorLocation;
  // GetEntry already needs file_size_, sector_size_ and difat_next_, so this comes after all three
  // are set. Id 0 is the root entry, whose start and size describe the mini stream rather than a
  // stream of its own.
  auto root = GetEntry(0);
  if (!root.ok()) return Status::Corrupted();
  mini_stream_start_ = (*root)->startSectorLocation;
  mini_stream_size_ = (*root)->size;
  return Status::Ok();
}

// Large reads go straight to the caller's buffer; small ones are served from a cached block, so
// that walking FAT links and directory entries does not cost a system call each. On failure, part
// of buf may already be filled.
Status CompoundFileReader::ReadAt(uint64_t offset, char* buf, size_t n) {
  if (n >= kBlockSize / 4) {
    while (n > 0) {
      ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      // End of file and a real read error give the same status.
      if (got <= 0) return ReadFailure(kPastEnd);
      buf += got;
      n -= static_cast<size_t>(got);
      offset += static_cast<uint64_t>(got);
    }
    return Status::Ok();
  }
  while (n > 0) {
    if (offset < block_offset_ || offset >= block_offset_ + block_len_) {
      // Rounds down to a block boundary, which works only while kBlockSize is a power of two. The
      // length is zeroed next, so a failed fill leaves an empty window and not stale bytes under a
      // new offset.
      block_offset_ = offset & ~static_cast<uint64_t>(kBlockSize - 1);
      block_len_ = 0;
      while (block_len_ < kBlockSize) {
        ssize_t got = ::pread(fd_, block_.get() + block_len_, kBlockSize - block_len_,
                              static_cast<off_t>(block_offset_ + block_len_));
        if (got < 0 && errno == EINTR) continue;
        // Stopping early is normal for the file's last block; the test after the loop decides
        // whether the wanted offset was reached.
        if (got <= 0) break;
        block_len_ += static_cast<size_t>(got);
      }
      if (offset >= block_offset_ + block_len_) return ReadFailure(kPastEnd);
    }
    size_t in_block = static_cast<size_t>(offset - block_offset_);
    // A read that crosses the block's end takes what is there and loops to load the next block.
    size_t take = std::min(n, block_len_ - in_block);
    std::memcpy(buf, block_.get() + in_block, take);
    buf += take;
    n -= take;
    offset += take;
  }
  return Status::Ok();
}

Result<uint32_t> CompoundFileReader::ReadUint32At(uint64_t offset) {
  uint32_t v = 0;
  if (Status read = ReadAt(offset, reinterpret_cast<char*>(&v), sizeof v); !read.ok()) return read;
  return v;
}

// The header takes the place of one sector, hence the + 1: with 512-byte sectors, sector 3 at
// offset 16 is at 4 * 512 + 16 = 2064. Markers above kMaxRegSect are refused. Only the start of
// the range is checked here; ReadAt catches a read that runs past the end.
Result<uint64_t> CompoundFileReader::SectorAddress(uint32_t sector, uint64_t offset) const {
  if (sector > kMaxRegSect || offset >= sector_size_) return Status::Corrupted();
  uint64_t address = (static_cast<uint64_t>(sector) + 1) * sector_size_ + offset;
  if (address >= file_size_) return Status::Corrupted();
  return address;
}

// Finds where the index-th FAT sector lies. The first locations are in the header; later ones come
// from DIFAT sectors, loaded only as far as needed and kept in difat_. With 512-byte sectors each
// holds 127 locations and, in its last slot, the next DIFAT sector, so the 131st location after
// the header's needs two of them.
Result<uint32_t> CompoundFileReader::GetFATSectorLocation(uint32_t index) {
  if (index < kHeaderDifatCount) return hdr_.headerDIFAT[index];
  uint64_t wanted = index - kHeaderDifatCount;
  const uint32_t per = sector_size_ / 4 - 1;
  std::vector<uint32_t> sector(sector_size_ / 4);
  while (difat_.size() <= wanted) {
    // A DIFAT chain longer than the file has sectors is a cycle.
    if (difat_next_ > kMaxRegSect || difat_sectors_read_ >= FileSectors()) return Status::Corrupted();
    auto address = SectorAddress(difat_next_, 0);
    if (!address.ok()) return address.status();
    if (Status read = ReadAt(*address, reinterpret_cast<char*>(sector.data()), sector_size_); !read.ok()) return read;
    difat_.insert(difat_.end(), sector.begin(), sector.begin() + per);
    // Moved on only after a successful read, so a failed call can be repeated from the same
    // sector.
    difat_next_ = sector[per];
    ++difat_sectors_read_;
  }
  return difat_[wanted];
}

// With 512-byte sectors a FAT sector has 128 links: the link of sector 300 is in FAT sector 2,
// entry 44, byte 176.
Result<uint32_t> CompoundFileReader::GetNextSector(uint32_t sector) {
  const uint32_t per = sector_size_ / 4;
  auto fat_sector = GetFATSectorLocation(sector / per);
  if (!fat_sector.ok()) return fat_sector.status();
  auto address = SectorAddress(*fat_sector, (sector % per) * 4ull);
  if (!address.ok()) return address.status();
  return ReadUint32At(*address);
}

// The mini FAT is itself stored in ordinary sectors, so a link is found by its byte position along
// that chain: mini sector 200 is byte 800, which is offset 288 in the second 512-byte sector.
Result<uint32_t> CompoundFileReader::GetNextMiniSector(uint32_t mini_sector) {
  uint64_t byte = static_cast<uint64_t>(mini_sector) * 4;
  auto address = ChainAddress(MiniFatChain(), byte, sector_size_, "cfb: locate final sector");
  if (!address.ok()) return address.status();
  return ReadUint32At(*address);
}

// Collects the sectors from start on. A cycle cannot run forever because max_count bounds the
// length. A bad link sets corrupt but keeps the sectors before it, so the error shows only when a
// position beyond them is wanted.
CompoundFileReader::Chain CompoundFileReader::Follow(uint32_t start, uint64_t max_count, bool mini) {
  Chain chain;
  uint32_t sector = start;
  while (chain.sectors.size() < max_count && sector != kEndOfChain) {
    if (sector > kMaxRegSect) {
      chain.corrupt = true;
      break;
    }
    chain.sectors.push_back(sector);
    // Leaves before looking up a link nobody needs; otherwise a damaged link after the last sector
    // would mark a complete chain corrupt.
    if (chain.sectors.size() == max_count) break;
    auto next = mini ? GetNextMiniSector(sector) : GetNextSector(sector);
    if (!next.ok()) {
      chain.corrupt = true;
      break;
    }
    sector = *next;
  }
  return chain;
}

const CompoundFileReader::Chain& CompoundFileReader::StreamChain(uint32_t start, uint64_t size, bool mini) {
  // Size is part of the key because it limits how far the chain is followed.
  ChainKey key{start, mini, size};
  // Walks seek the same stream again and again.
  if (last_chain_ != nullptr && last_key_ == key) return *last_chain_;
  auto it = chains_.find(key);
  // For a mini stream, NewChain calls back into StreamChain for the mini FAT, which adds to
  // chains_ and changes last_key_ and last_chain_. Both are therefore set only after it returns.
  // Callers keep references to the elements, so chains_ must not move them when it grows.
  if (it == chains_.end()) it = chains_.emplace(key, NewChain(start, size, mini)).first;
  last_key_ = key;
  last_chain_ = &it->second;
  return it->second;
}

CompoundFileReader::Chain CompoundFileReader::NewChain(uint32_t start, uint64_t size, bool mini) {
  uint64_t unit = mini ? mini_sector_size_ : sector_size_;
  // No real chain is longer than the file (or the mini stream) has room for.
  uint64_t room = mini ? CeilDiv(mini_stream_size_, unit) + 1 : FileSectors();
  // The count is the least of what the size needs and what can exist, so a huge size in a damaged
  // entry cannot make a huge chain. A stream of 1000 bytes needs 2 sectors of 512 bytes, or 16
  // mini sectors of 64.
  uint64_t count = std::min(CeilDiv(size, unit), std::min(room, FileSectors() * (sector_size_ / unit)));
  return Follow(start, count, mini);
}

const CompoundFileReader::Chain& CompoundFileReader::DirectoryChain() {
  // Sizes no stream can have tell these chains apart from the streams'.
  return StreamChain(hdr_.firstDirectorySectorLocation, UINT64_MAX, false);
}

const CompoundFileReader::Chain& CompoundFileReader::MiniFatChain() {
  return StreamChain(hdr_.firstMiniFATSectorLocation, UINT64_MAX - 1, false);
}

// Looks in chains_ directly and leaves last_chain_ alone, so the shortcut stays on the stream
// being read. The size in the key is only a tag; the real length comes from mini_stream_size_.
const CompoundFileReader::Chain& CompoundFileReader::MiniStreamChain() {
  ChainKey key{mini_stream_start_, false, UINT64_MAX - 2};
  auto it = chains_.find(key);
  if (it != chains_.end()) return it->second;
  uint64_t count = std::min(CeilDiv(mini_stream_size_, sector_size_), FileSectors());
  return chains_.emplace(key, Follow(mini_stream_start_, count, false)).first->second;
}

Result<uint64_t> CompoundFileReader::ChainAddress(const Chain& chain, uint64_t pos, uint32_t unit,
                                                   const char* ended) {
  uint64_t index = pos / unit;
  if (index >= chain.sectors.size()) {
    // Tells a chain broken by a bad link from one that ended properly before pos.
    if (chain.corrupt) return Status::Corrupted();
    return Status(Errc::kOutOfRange, ended);
  }
  return SectorAddress(chain.sectors[index], pos % unit);
}

Result<uint64_t> CompoundFileReader::MiniStreamAddress(uint64_t ministream_pos) {
  return ChainAddress(MiniStreamChain(), ministream_pos, sector_size_, "cfb: locate final sector");
}

// A mini stream takes two steps: the cursor gives a mini sector, and that gives a position in the
// mini stream, which lies in ordinary sectors. With 64-byte mini sectors, position 200 is offset 8
// in the chain's fourth; if that is mini sector 10, the mini stream position is 648.
Result<uint64_t> CompoundFileReader::CurrentAddress() {
  if (!mini_) return ChainAddress(*chain_, pos_, sector_size_, "cfb: locate final sector");
  uint64_t index = pos_ / kMiniSectorSize;
  if (index >= chain_->sectors.size()) {
    if (chain_->corrupt) return Status::Corrupted();
    return Status(Errc::kOutOfRange, "cfb: locate final mini sector");
  }
  uint32_t mini_sector = chain_->sectors[index];
  if (mini_sector > kMaxRegSect) return Status::Corrupted();
  return MiniStreamAddress(static_cast<uint64_t>(mini_sector) * kMiniSectorSize + pos_ % kMiniSectorSize);
}

// The "no entry" id gives success with a null pointer, so callers must test both the status and
// the pointer.
Result<EntryPtr> CompoundFileReader::GetEntry(uint32_t id) {
  if (id == kNoStream) return EntryPtr();
  // This bound also keeps ids inside the seen vectors of FindObject and EnumFiles, which are sized
  // by the same division.
  if (id >= file_size_ / sizeof(COMPOUND_FILE_ENTRY)) return Status(Errc::kInvalidEntry, "");
  uint64_t byte = static_cast<uint64_t>(id) * sizeof(COMPOUND_FILE_ENTRY);
  auto address = ChainAddress(DirectoryChain(), byte, sector_size_, "cfb: locate final sector");
  if (!address.ok()) return address.status();
  auto entry = std::make_unique<COMPOUND_FILE_ENTRY>();
  std::memset(entry.get(), 0, sizeof(COMPOUND_FILE_ENTRY));
  if (Status read = ReadAt(*address, reinterpret_cast<char*>(entry.get()), sizeof(COMPOUND_FILE_ENTRY)); !read.ok()) {
    return read;
  }
  return entry;
}

Result<std::string> CompoundFileReader::EntryName(const COMPOUND_FILE_ENTRY* entry) {
  // The name ends at the first zero or after 32 units, so a name without a terminator is not
  // overrun.
  size_t n = 0;
  while (n < 32 && entry->name[n] != 0) ++n;
  std::u16string units(n, u'\0');
  for (size_t i = 0; i < n; ++i) units[i] = static_cast<char16_t>(entry->name[i]);
  return helper::UTF16ToUTF8(units);
}

Result<EntryPtr> CompoundFileReader::FindObject(uint32_t id, const char* name) {
  // Depth first: the entry, then its left subtree, then its right subtree. An
  // entry met twice means the ids form a cycle.
  std::vector<bool> seen(file_size_ / sizeof(COMPOUND_FILE_ENTRY));
  // Searches only the sibling tree under id and does not enter childID. Every entry may be
  // visited, as the tree's sort order is not relied on. No match gives a null entry, while a name
  // that cannot be converted ends the search with an error.
  std::vector<uint32_t> pending{id};
  while (!pending.empty()) {
    uint32_t next = pending.back();
    pending.pop_back();
    auto got = GetEntry(next);
    if (!got.ok()) return got.status();
    EntryPtr entry = std::move(*got);
    if (!entry) continue;
    if (seen[next]) return Status::Corrupted();
    seen[next] = true;
    auto entry_name = EntryName(entry.get());
    if (!entry_name.ok()) return entry_name.status();
    if (*entry_name == name) return entry;
    // The right id is pushed first so that the left one is popped first.
    pending.push_back(entry->rightSiblingID);
    pending.push_back(entry->leftSiblingID);
  }
  return EntryPtr();
}

// Visits everything below entry, but not entry itself. The path names the parents, joined by
// newlines: a stream "c" in "B" in "A" is reported with "A" and "B" as its path and level 3. The
// visitor may already have been called when an error is returned, and the entry pointer it gets
// lasts only for that call.
Status CompoundFileReader::EnumFiles(const COMPOUND_FILE_ENTRY* entry, int maxLevel, const Visitor& visitor) {
  struct Step {
    uint32_t id;
    int level;
    std::u16string path;
  };
  std::vector<bool> seen(file_size_ / sizeof(COMPOUND_FILE_ENTRY));
  std::vector<Step> pending{{entry->childID, 0, u""}};
  while (!pending.empty()) {
    Step step = std::move(pending.back());
    pending.pop_back();
    auto got = GetEntry(step.id);
    if (!got.ok()) return got.status();
    EntryPtr e = std::move(*got);
    if (!e) continue;
    if (seen[step.id]) return Status::Corrupted();
    seen[step.id] = true;
    // A limit of 0 or less reports all levels. Deeper entries are still walked, just not reported,
    // so damage below the limit still fails the call.
    if (maxLevel <= 0 || step.level < maxLevel) visitor(e.get(), step.path, step.level + 1);
    pending.push_back({e->rightSiblingID, step.level, step.path});
    pending.push_back({e->leftSiblingID, step.level, step.path});
    if (e->childID != kNoStream) {
      std::u16string path = step.path;
      if (!path.empty()) path.push_back(u'\n');
      for (size_t i = 0; i < 32 && e->name[i] != 0; ++i) path.push_back(static_cast<char16_t>(e->name[i]));
      // Pushed last and so popped first: a storage's contents come before its siblings.
      pending.push_back({e->childID, step.level + 1, std::move(path)});
    }
  }
  return Status::Ok();
}

Status CompoundFileReader::Seek(const COMPOUND_FILE_ENTRY* entry, size_t offset) {
  // An offset equal to the size is refused too, so an empty stream cannot be sought.
  if (offset >= entry->size) return Status(Errc::kOutOfRange, "cfb seek out of sector range");
  // Streams below the header's cutoff live in the mini stream; one of exactly the cutoff size uses
  // ordinary sectors.
  bool mini = entry->size < hdr_.miniStreamCutoffSize;
  const Chain& chain = StreamChain(entry->startSectorLocation, entry->size, mini);
  const Chain* old_chain = chain_;
  bool old_mini = mini_;
  uint64_t old_pos = pos_;
  chain_ = &chain;
  mini_ = mini;
  pos_ = offset;
  // The position must exist; a failed seek leaves the cursor where it was.
  if (auto address = CurrentAddress(); !address.ok()) {
    chain_ = old_chain;
    mini_ = old_mini;
    pos_ = old_pos;
    return address.status();
  }
  size_ = entry->size;
  left_ = entry->size - offset;
  return Status::Ok();
}

// Moving exactly to the end is allowed and needs no address, since no sector has to exist there.
// Unlike Seek, a failed address check leaves the cursor already moved.
Status CompoundFileReader::Advance(size_t n) {
  if (n > left_) return Status(Errc::kOutOfRange, "cfb advance len out of sector size");
  if (n == 0) return Status::Ok();
  pos_ += n;
  left_ -= n;
  if (left_ == 0) return Status::Ok();
  auto address = CurrentAddress();  // the landing place must exist
  return address.ok() ? Status::Ok() : address.status();
}

// Reads at most what is left of the stream and returns the count, which is short at the stream's
// end or if the chain ends early. After an error the cursor stands behind the pieces already read.
Result<size_t> CompoundFileReader::ReadFile(char* buf, size_t n) {
  n = static_cast<size_t>(std::min<uint64_t>(n, left_));
  size_t done = 0;
  const uint64_t unit = mini_ ? kMiniSectorSize : sector_size_;
  while (done < n) {
    uint64_t index = pos_ / unit;
    if (index >= chain_->sectors.size()) {
      if (chain_->corrupt) return Status::Corrupted();
      break;  // the chain ended before the stream's size
    }
    auto address = CurrentAddress();
    if (!address.ok()) return address.status();
    uint64_t take = std::min<uint64_t>(n - done, unit - pos_ % unit);
    if (!mini_) {
      // Consecutive sectors are read in one go.
      const auto& s = chain_->sectors;
      // With 512-byte sectors 7, 8, 9, 20 and 1500 bytes wanted from position 100, take grows from
      // 412 to 924 to 1436, and sector 20 supplies the last 64 in a second read. Mini sectors are
      // read singly, as neighbours may fall in separate ordinary sectors.
      for (uint64_t i = index; take < n - done && i + 1 < s.size() && s[i + 1] == s[i] + 1; ++i) {
        take = std::min<uint64_t>(n - done, take + unit);
      }
    }
    if (Status read = ReadAt(*address, buf + done, static_cast<size_t>(take)); !read.ok()) return read;
    done += static_cast<size_t>(take);
    pos_ += take;
    left_ -= take;
  }
  return done;
}

Status CompoundFileReader::ReadExact(char* buf, size_t n) {
  auto got = ReadFile(buf, n);
  if (!got.ok()) return got.status();
  // Asking for more than the stream has left also counts as corrupted.
  return *got == n ? Status::Ok() : Status::Corrupted();
}

namespace helper {

namespace {

// Code units from unit(i) for i below count, up to the first zero unit when
// stop_at_zero. Writes straight into room made for the longest result.
template <typename Unit>
Status AppendUnits(size_t count, Unit unit, bool stop_at_zero, std::string& out) {
  // Three bytes per unit is always enough: a single unit needs at most three, and a surrogate pair
  // needs four for its two. The text is appended after what out already holds, and a failure cuts
  // out back to that.
  const size_t base = out.size();
  out.resize(base + 3 * count);
  char* w = out.data() + base;
  for (size_t i = 0; i < count; ++i) {
    char32_t cp = unit(i);
    if (cp < 0x80) {
      if (cp == 0 && stop_at_zero) break;
      *w++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *w++ = static_cast<char>(0xC0 | (cp >> 6));
      *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0xD800 || cp > 0xDFFF) {
      *w++ = static_cast<char>(0xE0 | (cp >> 12));
      *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      // A surrogate pair: two units, four bytes.
      const char32_t low = i + 1 < count ? unit(i + 1) : 0;
      // Refuses a low surrogate that comes first and a high one without a low one after it. At the
      // end of the input low is 0, which fails the same test.
      if (cp >= 0xDC00 || low < 0xDC00 || low > 0xDFFF) {
        out.resize(base);
        return {Errc::kBadName, "wstring_convert: to_bytes error"};
      }
      // For D83D DE00: 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
      *w++ = static_cast<char>(0xF0 | (cp >> 18));
      *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return Status::Ok();
}

}  // namespace

// Zero units are converted like others, so the text may contain them.
Status AppendUTF16AsUTF8(const char16_t* units, size_t count, std::string& out) {
  return AppendUnits(count, [units](size_t i) { return static_cast<char32_t>(units[i]); }, false, out);
}

// Here count is in 16-bit units, not bytes, and the text ends at the first zero unit, which is not
// written.
Status AppendUTF16LEAsUTF8(const char* bytes, size_t count, std::string& out) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return AppendUnits(count, [b](size_t i) { return static_cast<char32_t>(qv::LoadLE16(b + 2 * i)); }, true, out);
}

Result<std::string> UTF16ToUTF8(const std::u16string& in) {
  std::string out;
  out.reserve(in.size());
  if (Status st = AppendUTF16AsUTF8(in.data(), in.size(), out); !st.ok()) return st;
  return out;
}

}  // namespace helper

}  // namespace CFB
