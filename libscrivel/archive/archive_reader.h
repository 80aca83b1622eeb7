// C7ZipParser: one archive file through the 7-Zip plug-in wrapper, with the
// file streams that feed it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "archive/lib7zip.h"
#include "util.h"

namespace scrivel {

// Reads a file through stdio. A read that fails, or that cannot report a short
// count, is an error.
class InputFileStream : public C7ZipInStream {
 public:
  // Throws std::runtime_error with the system's error text.
  explicit InputFileStream(const std::filesystem::path& path);
  // Over a descriptor of a regular file, which it takes over.
  InputFileStream(int fd, std::wstring ext);
  InputFileStream(InputFileStream&& other) noexcept;
  InputFileStream& operator=(InputFileStream&& other) noexcept;
  ~InputFileStream() override;

  std::wstring GetExt() const override { return ext_; }
  int Read(void* data, uint32_t size, uint32_t* processed) override;
  int Seek(int64_t offset, uint32_t origin, uint64_t* position) override;
  int GetSize(uint64_t* size) override;
  // The file as a name of its own (/proc/self/fd/N): opening that gives the
  // very file this stream reads, with a position of its own.
  std::string SameFileName() const;

 private:
  FILE* file_ = nullptr;
  int64_t size_ = 0;
  std::wstring ext_;
};

// Writes a new file: created exclusively (O_EXCL, O_NOFOLLOW, 0600), so a
// member never replaces or follows what is already there. Stops with an error
// once more than the limit would be written.
class OutputFileStream : public C7ZipOutStream {
 public:
  // Throws std::runtime_error with the system's error text.
  explicit OutputFileStream(const std::filesystem::path& path,
                            uint64_t limit = std::numeric_limits<uint64_t>::max());
  OutputFileStream(OutputFileStream&& other) noexcept;
  OutputFileStream& operator=(OutputFileStream&& other) noexcept;
  ~OutputFileStream() override;

  int Write(const void* data, uint32_t size, uint32_t* processed) override;
  int Seek(int64_t offset, uint32_t origin, uint64_t* position) override;
  int SetSize(uint64_t) override { return 0; }
  // Flushes and closes; false when buffered bytes could not be written.
  bool Close();
  uint64_t written() const { return written_; }
  bool over_limit() const { return over_limit_; }

 private:
  FILE* file_ = nullptr;
  uint64_t written_ = 0;
  uint64_t limit_;
  bool over_limit_ = false;
};

// The volumes of a split archive, all in the folder of the first: a volume
// the plug-in names is opened there and only there (a last path component,
// a regular file, no link followed), each once, at most kMaxVolumes of them,
// and together within budget bytes, as one archive is.
class FolderVolumes : public C7ZipMultiVolumes {
 public:
  static constexpr size_t kMaxVolumes = 256;
  // Throws std::runtime_error when the folder cannot be opened.
  FolderVolumes(const std::filesystem::path& first, uint64_t budget);
  ~FolderVolumes() override;
  FolderVolumes(const FolderVolumes&) = delete;
  FolderVolumes& operator=(const FolderVolumes&) = delete;

  std::wstring FirstVolumeName() override { return first_; }
  bool SelectVolume(const std::wstring& name) override;
  uint64_t CurrentVolumeSize() override { return current_ != nullptr ? current_size_ : 0; }
  C7ZipInStream* OpenCurrentVolume() override { return current_; }

 private:
  struct Volume {
    std::unique_ptr<InputFileStream> stream;
    uint64_t size = 0;
  };
  int folder_ = -1;
  std::wstring first_;
  std::map<std::wstring, Volume> volumes_;
  InputFileStream* current_ = nullptr;
  uint64_t current_size_ = 0;
  uint64_t budget_;
  uint64_t used_ = 0;
};

struct ExtractResult {
  bool ok = false;
  uint64_t written = 0;    // bytes on disk afterwards (also after a failure)
  bool over_limit = false;  // stopped at the size limit
};

class C7ZipParser : public util::Frozen {
 public:
  // plugin_path: the 7-Zip plug-in (C7ZipLibrary's checks apply).
  explicit C7ZipParser(Logger* logger, const std::string& plugin_path = C7ZipLibrary::kDefaultPluginPath);
  ~C7ZipParser() override;

  bool init_library();
  bool Parse7Zip(const std::filesystem::path& path);
  uint32_t GetItemCount() const { return count_; }
  bool GetItemProp(int index, std::filesystem::path& name, bool& is_folder, bool& is_encrypted, bool& has_password);
  // Whether the member is a symbolic link (its data is the target's path).
  bool IsLink(int index);
  // The declared size of a member; false when it cannot be described.
  bool GetItemSize(int index, uint64_t& size);
  bool ExtractArchiveFile(int index, const std::filesystem::path& destination);
  // As above, stopping after limit bytes; a partly written file stays.
  ExtractResult ExtractArchiveFile(int index, const std::filesystem::path& destination, uint64_t limit);
  void Close();
  const std::string& last_path() const { return last_path_; }

 private:
  C7ZipArchiveItem* Item(int index);
  ExtractResult ExtractRar(int index, const std::filesystem::path& destination, uint64_t limit);

  Logger* logger_;
  C7ZipLibrary library_;
  C7ZipArchive* archive_ = nullptr;
  bool initialized_ = false;
  uint32_t count_ = 0;
  std::string last_path_;
  std::filesystem::path path_;  // of the archive open
  std::unique_ptr<InputFileStream> input_;
};

}  // namespace scrivel
