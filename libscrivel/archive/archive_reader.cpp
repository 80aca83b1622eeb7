/*
 * Opens an archive through the 7-Zip plug-in, describes its members by index and writes them out
 * one at a time under a byte limit. Parse7Zip comes first: it opens the input stream that the
 * archive object reads from, and Close takes the two down in the opposite order. Extraction goes
 * to a newly created file, and a failed member of a RAR archive is tried again through libarchive.
 * Volumes of split archives come from a separate class tied to the first volume's folder. Stream
 * methods report failure as a nonzero int, while constructors that cannot open their file throw.
 */
#include "archive/archive_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "archive/rar_reader.h"
#include "archive/wide_string.h"
#include "util.h"

namespace scrivel {
namespace fs = std::filesystem;

namespace {

constexpr int kNoFile = 1;
constexpr int kFailed = 2;

// Drops the leading dot, so "a.tar.gz" gives "gz" and a name without an extension gives an empty
// string.
std::wstring ExtensionOf(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return std::wstring(ext.begin(), ext.end());
}

int SeekFile(FILE* file, int64_t offset, uint32_t origin, uint64_t* position) {
  if (file == nullptr) return kNoFile;
  // Origins 0, 1 and 2 go straight to fseeko as SEEK_SET, SEEK_CUR and SEEK_END; others are
  // refused before the cast.
  if (origin > 2) return kFailed;
  if (int rc = ::fseeko(file, offset, static_cast<int>(origin)); rc != 0) return rc;
  if (position != nullptr) *position = static_cast<uint64_t>(::ftello(file));
  return 0;
}

}  // namespace

namespace {

// Turns a failed open into an exception, so the path constructor can delegate to the descriptor
// one with a descriptor that is known to be valid.
int OpenOrThrow(const fs::path& path) {
  const char* why = nullptr;
  int fd = util::OpenRegularFile(path.c_str(), &why);
  if (fd < 0) throw std::runtime_error(why);
  return fd;
}

}  // namespace

InputFileStream::InputFileStream(const fs::path& path) : InputFileStream(OpenOrThrow(path), ExtensionOf(path)) {}

InputFileStream::InputFileStream(int fd, std::wstring ext) : ext_(std::move(ext)) {
  file_ = ::fdopen(fd, "rb");
  if (file_ == nullptr) {
    // errno is saved first because close may overwrite it. The descriptor was taken over, so it
    // must be closed here: the destructor does not run for a constructor that throws.
    int err = errno;
    ::close(fd);
    throw std::runtime_error(std::strerror(err));
  }
  // Measures the size by seeking to the end, then rewinds so that the first read starts at byte 0.
  // The size is taken once, and GetSize keeps returning it.
  if (::fseeko(file_, 0, SEEK_END) != 0 || (size_ = ::ftello(file_)) < 0 || ::fseeko(file_, 0, SEEK_SET) != 0) {
    int err = errno;
    std::fclose(file_);
    file_ = nullptr;
    throw std::runtime_error(std::strerror(err));
  }
}

std::string InputFileStream::SameFileName() const {
  // The name is good only while this stream is open; afterwards the number may belong to another
  // file.
  return file_ != nullptr ? "/proc/self/fd/" + std::to_string(::fileno(file_)) : std::string();
}

// The source is left with a null file, so its destructor closes nothing and its reads and seeks
// return kNoFile.
InputFileStream::InputFileStream(InputFileStream&& o) noexcept
    : file_(std::exchange(o.file_, nullptr)), size_(o.size_), ext_(std::move(o.ext_)) {}

InputFileStream& InputFileStream::operator=(InputFileStream&& o) noexcept {
  if (this != &o) {
    if (file_ != nullptr) std::fclose(file_);
    file_ = std::exchange(o.file_, nullptr);
    size_ = o.size_;
    ext_ = std::move(o.ext_);
  }
  return *this;
}

InputFileStream::~InputFileStream() {
  if (file_ != nullptr) std::fclose(file_);
}

int InputFileStream::Read(void* data, uint32_t size, uint32_t* processed) {
  if (file_ == nullptr) return kNoFile;
  size_t n = std::fread(data, 1, size, file_);
  if (processed != nullptr) *processed = static_cast<uint32_t>(n);
  // A short count alone is the end of the file and succeeds, with 0 bytes at the very end. The
  // error flag is cleared so that a later short read is not blamed on this failure.
  if (n < size && std::ferror(file_)) {
    std::clearerr(file_);
    return kFailed;
  }
  // Without a count the caller takes the whole buffer as read.
  return processed == nullptr && n < size ? kFailed : 0;
}

int InputFileStream::Seek(int64_t offset, uint32_t origin, uint64_t* position) {
  return SeekFile(file_, offset, origin, position);
}

int InputFileStream::GetSize(uint64_t* size) {
  if (file_ == nullptr) return kNoFile;
  if (size != nullptr) *size = static_cast<uint64_t>(size_);
  return 0;
}

OutputFileStream::OutputFileStream(const fs::path& path, uint64_t limit) : limit_(limit) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // If fdopen fails after open succeeded, the descriptor is still ours to close; errno is copied
  // before that.
  if (fd < 0 || (file_ = ::fdopen(fd, "wb")) == nullptr) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::strerror(err));
  }
}

OutputFileStream::OutputFileStream(OutputFileStream&& o) noexcept
    : file_(std::exchange(o.file_, nullptr)),
      written_(o.written_),
      limit_(o.limit_),
      over_limit_(o.over_limit_) {}

OutputFileStream& OutputFileStream::operator=(OutputFileStream&& o) noexcept {
  if (this != &o) {
    if (file_ != nullptr) std::fclose(file_);
    file_ = std::exchange(o.file_, nullptr);
    written_ = o.written_;
    limit_ = o.limit_;
    over_limit_ = o.over_limit_;
  }
  return *this;
}

OutputFileStream::~OutputFileStream() { (void)Close(); }  // the caller that cares calls Close itself

// A second call finds no file and returns true, so the destructor may follow an explicit Close.
// The pointer is cleared even on failure, because fclose ends the stream either way.
bool OutputFileStream::Close() {
  if (file_ == nullptr) return true;
  bool ok = std::fclose(file_) == 0;
  file_ = nullptr;
  return ok;
}

int OutputFileStream::Write(const void* data, uint32_t size, uint32_t* processed) {
  if (processed != nullptr) *processed = 0;
  if (file_ == nullptr) return kNoFile;
  // Comparing with the remaining room avoids the overflow that written_ + size could have;
  // written_ never passes limit_. With a limit of 100 and 90 written, a block of 20 is refused
  // whole and written_ stays 90.
  if (size > limit_ - written_) {
    over_limit_ = true;
    return kFailed;
  }
  size_t n = std::fwrite(data, 1, size, file_);
  written_ += n;
  if (processed != nullptr) *processed = static_cast<uint32_t>(n);
  return n == size ? 0 : kFailed;  // a full disk is a failed member
}

int OutputFileStream::Seek(int64_t offset, uint32_t origin, uint64_t* position) {
  return SeekFile(file_, offset, origin, position);
}

C7ZipParser::C7ZipParser(Logger* logger, const std::string& plugin_path) : logger_(logger), library_(plugin_path) {
  initialized_ = init_library();
}

C7ZipParser::~C7ZipParser() { Close(); }

FolderVolumes::FolderVolumes(const fs::path& first, uint64_t budget)
    : first_(WidenString(first.filename().string())), budget_(budget) {
  // A bare file name has no parent path, so the current directory is opened instead.
  const fs::path folder = first.has_parent_path() ? first.parent_path() : fs::path(".");
  // Holding the folder open ties later volume opens to this very directory, even if its path is
  // renamed or replaced meanwhile.
  folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder_ < 0) throw std::runtime_error(std::strerror(errno));
}

FolderVolumes::~FolderVolumes() {
  volumes_.clear();
  if (folder_ >= 0) ::close(folder_);
}

bool FolderVolumes::SelectVolume(const std::wstring& name) {
  // The selection is cleared first, so after a failed call the size is 0 and the current stream
  // null, not those of the previous volume.
  current_ = nullptr;
  current_size_ = 0;
  // A volume already open is found before the count is checked, so it can still be selected once
  // the maximum is reached.
  if (auto it = volumes_.find(name); it != volumes_.end()) {
    current_ = it->second.stream.get();
    current_size_ = it->second.size;
    return true;
  }
  // Only an entry of this folder: the plug-in makes the names from the
  // first volume's, and a name from inside an archive must lead nowhere else.
  const std::string leaf = WideToUtf8(name);
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos ||
      volumes_.size() >= kMaxVolumes) {
    return false;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer. The type is checked on the
  // descriptor just opened, so the check and the reads concern the same file.
  const int fd = ::openat(folder_, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // used_ grows only by sizes that passed this test, so the subtraction cannot wrap. With a budget
  // of 100 and 70 used, a volume of 30 fits and one of 31 does not.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > budget_ - used_) {
    ::close(fd);
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  Volume volume;
  // The stream takes over fd and closes it even if its constructor throws, so no close is needed
  // here.
  volume.stream = std::make_unique<InputFileStream>(fd, ExtensionOf(fs::path(leaf)));
  volume.size = static_cast<uint64_t>(st.st_size);
  used_ += volume.size;
  // The pointer stays valid when the volume is moved into the map, since the move hands over the
  // unique_ptr and not the stream itself.
  current_ = volume.stream.get();
  current_size_ = volume.size;
  volumes_.emplace(name, std::move(volume));
  return true;
}

bool C7ZipParser::init_library() {
  if (library_.Initialize()) return true;
  if (!library_.refusal().empty()) {
    SCRIVEL_LOG(logger_, Err, "7z plug-in %s refused: %s", library_.plugin_path().c_str(), library_.refusal().c_str());
  }
  SCRIVEL_LOG(logger_, Err, "failed to init 7z library");
  return false;
}

bool C7ZipParser::Parse7Zip(const fs::path& path) {
  if (!initialized_) return false;
  // The previous archive is closed before path_ and input_ are replaced, because its object still
  // reads from the old stream.
  Close();
  path_ = path;
  try {
    input_ = std::make_unique<InputFileStream>(path);
  } catch (const std::exception& e) {
    SCRIVEL_LOG(logger_, Info, "failed to open compressed file %s, error: %s", path.c_str(), e.what());
    return false;
  }
  // The archive gets a bare pointer; input_ keeps ownership and must stay until the archive is
  // deleted.
  if (!library_.OpenArchive(input_.get(), &archive_, true)) {
    archive_ = nullptr;
    return false;
  }
  count_ = 0;
  (void)archive_->GetItemCount(&count_);  // always true
  // An archive that opens but holds no members is reported as false too.
  return count_ != 0;
}

namespace {

// A member name as the archive stores it. Names stored without a character
// set (RAR without its Unicode flag, zip without its UTF-8 one) come from the
// plug-in a byte a character; when those bytes are UTF-8, as most tools of
// today write them, they are taken as such.
std::string MemberName(const std::wstring& name) {
  std::string bytes;
  bytes.reserve(name.size());
  for (wchar_t c : name) {
    // A character above 0xFF cannot be a widened byte, so the name is real Unicode and is encoded
    // as such. Otherwise U+00C3 U+00A9, the two bytes of a UTF-8 "é", is put back together as that
    // one letter.
    if (static_cast<uint32_t>(c) > 0xFF) return WideToUtf8(name);
    bytes.push_back(static_cast<char>(c));
  }
  return util::IsMultibyteUtf8(bytes.data(), bytes.size()) ? bytes : WideToUtf8(name);
}

}  // namespace

C7ZipArchiveItem* C7ZipParser::Item(int index) {
  C7ZipArchiveItem* item = nullptr;
  // Negative indexes are refused before the cast, which would turn -1 into 4294967295.
  if (archive_ == nullptr || index < 0 || !archive_->GetItemInfo(static_cast<uint32_t>(index), &item)) return nullptr;
  return item;
}

bool C7ZipParser::GetItemProp(int index, fs::path& name, bool& is_folder, bool& is_encrypted, bool& has_password) {
  C7ZipArchiveItem* item = Item(index);
  if (item == nullptr) {
    SCRIVEL_LOG(logger_, Info, "failed to get compressed file item info");
    return false;
  }
  last_path_ = MemberName(item->GetFullPath());
  name.clear();
  name = last_path_;
  is_folder = item->IsDir();
  is_encrypted = item->IsEncrypted();
  // Tells whether a password has been set on the member, not whether it needs one; is_encrypted
  // answers that.
  has_password = item->IsPasswordSet();
  return true;
}

bool C7ZipParser::GetItemSize(int index, uint64_t& size) {
  C7ZipArchiveItem* item = Item(index);
  if (item == nullptr) return false;
  size = item->GetSize();
  return true;
}

bool C7ZipParser::ExtractArchiveFile(int index, const fs::path& destination) {
  return ExtractArchiveFile(index, destination, std::numeric_limits<uint64_t>::max()).ok;
}

ExtractResult C7ZipParser::ExtractArchiveFile(int index, const fs::path& destination, uint64_t limit) {
  ExtractResult result;
  C7ZipArchiveItem* item = Item(index);
  if (item == nullptr) {
    SCRIVEL_LOG(logger_, Info, "failed to get compressed file item info for extracting file");
    return result;
  }
  std::unique_ptr<OutputFileStream> out;
  try {
    out = std::make_unique<OutputFileStream>(destination, limit);
  } catch (const std::exception& e) {
    SCRIVEL_LOG(logger_, Info, "failed to open tmp extracted file %s, error %s", destination.c_str(), e.what());
    // Returning here also keeps the RAR fallback away: it removes the destination, which may be a
    // file that existed before this call.
    return result;
  }
  result.ok = archive_->Extract(item, out.get());
  // Close stands on the left so that it runs even after a failed extraction. Its result counts
  // because buffered bytes may fail to reach the disk only now.
  result.ok = out->Close() && result.ok;
  result.written = out->written();
  result.over_limit = out->over_limit();
  // A member stopped by the limit is not retried, since it failed for its size and not for want of
  // a decoder.
  if (!result.ok && !result.over_limit && input_ && IsRarFile(input_->SameFileName())) {
    return ExtractRar(index, destination, limit);
  }
  if (!result.ok) SCRIVEL_LOG(logger_, Info, "failed to extract compressed file %s", destination.c_str());
  return result;
}

// Debian's plug-in has no RAR decoder: the member is read again through
// libarchive, in place of what the plug-in left.
ExtractResult C7ZipParser::ExtractRar(int index, const fs::path& destination, uint64_t limit) {
  C7ZipArchiveItem* item = Item(index);
  const std::wstring path = item != nullptr ? item->GetFullPath() : std::wstring();
  std::error_code ec;
  // With the error code passed in, a failed removal does not throw, and a destination that is
  // already gone is no error.
  fs::remove(destination, ec);
  std::string error;
  const std::string name = MemberName(path);
  // The archive the plug-in reads, not whatever has its name by now.
  ExtractResult result =
      ExtractRarMember(input_->SameFileName(), static_cast<uint32_t>(index), name, destination, limit, &error);
  if (result.ok) {
    SCRIVEL_LOG(logger_, Info, "member %s of %s read through libarchive's RAR reader (the 7-Zip plug-in has no RAR decoder)",
                name.c_str(), path_.c_str());
  } else {
    SCRIVEL_LOG(logger_, Info, "failed to extract member %s of %s with libarchive's RAR reader: %s", name.c_str(),
                path_.c_str(), error.c_str());
  }
  return result;
}

// Unix mode bits ride in the high half of the attributes (with 0x8000 set);
// Windows marks a link as a reparse point.
bool C7ZipParser::IsLink(int index) {
  C7ZipArchiveItem* item = Item(index);
  uint64_t attributes = 0;
  if (item == nullptr || !item->GetUInt64Property(lib7zip::kAttributes, attributes)) return false;
  constexpr uint64_t kUnixExtension = 0x8000, kReparsePoint = 0x400;
  // Mode 0120777 is 0xA1FF, so attributes of 0xA1FF8000 shift down to it and count as a link. Once
  // the Unix mark is set, the reparse bit is not consulted.
  if (attributes & kUnixExtension) return S_ISLNK(static_cast<mode_t>(attributes >> 16));
  return (attributes & kReparsePoint) != 0;
}

// Deletes the archive before the stream it reads from. It may be called repeatedly or with nothing
// open, as Parse7Zip and the destructor do.
void C7ZipParser::Close() {
  if (archive_ != nullptr) {
    archive_->Close();
    delete archive_;
    archive_ = nullptr;
  }
  input_.reset();
}

}  // namespace scrivel
