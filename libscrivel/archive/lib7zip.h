// The 7-Zip plug-in wrapper: C7ZipLibrary loads the plug-in and opens
// archives; C7ZipArchive lists and extracts members. The caller implements the
// two streams. Answers are bool; the plug-in's result codes stay inside and
// nothing here logs.
//
// Ownership: the caller owns C7ZipLibrary, each C7ZipArchive it opens, and the
// streams. An archive's members belong to the archive. Every archive must be
// deleted before its library, and the input stream must outlive the archive.
// Not thread-safe: one thread uses a library and its archives at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class C7ZipObject {
 public:
  virtual ~C7ZipObject() = default;
};

// Owns its elements when made with auto_release.
class C7ZipObjectPtrArray : public std::vector<C7ZipObject*> {
 public:
  explicit C7ZipObjectPtrArray(bool auto_release = true) : auto_release_(auto_release) {}
  C7ZipObjectPtrArray(const C7ZipObjectPtrArray&) = delete;
  C7ZipObjectPtrArray& operator=(const C7ZipObjectPtrArray&) = delete;
  virtual ~C7ZipObjectPtrArray() { clear(); }
  void clear();

 private:
  bool auto_release_;
};

namespace lib7zip {
enum PropertyIndexEnum {
  kPackedSize = 0,
  kAttributes,
  kCreationTime,
  kAccessTime,
  kModificationTime,
  kSolid,
  kEncrypted,
  kUser,
  kGroup,
  kComment,
  kPhysicalSize,
  kHeadersSize,
  kChecksum,
  kCharacteristics,
  kCreatorApplication,
  kTotalSize,
  kFreeSpace,
  kClusterSize,
  kVolumeName,
  kFullPath,
  kIsDirectory,
  kSize,
  PROP_INDEX_END,
};
}  // namespace lib7zip

// Results: 0 for success; handed to the plug-in unchanged.
class C7ZipInStream {
 public:
  virtual std::wstring GetExt() const = 0;
  virtual int Read(void* data, uint32_t size, uint32_t* processed) = 0;
  virtual int Seek(int64_t offset, uint32_t origin, uint64_t* position) = 0;
  virtual int GetSize(uint64_t* size) = 0;
  virtual ~C7ZipInStream() = default;
};

// The volumes of a split archive, as the caller keeps them. The plug-in asks
// for them by name while it opens the first.
class C7ZipMultiVolumes {
 public:
  virtual std::wstring FirstVolumeName() = 0;
  // Makes the named volume the current one; false when there is none such.
  virtual bool SelectVolume(const std::wstring& name) = 0;
  virtual uint64_t CurrentVolumeSize() = 0;
  // The current volume's stream, owned by the volume set (null when it
  // cannot be read); it must live as long as archives opened from it.
  virtual C7ZipInStream* OpenCurrentVolume() = 0;
  virtual ~C7ZipMultiVolumes() = default;
};

class C7ZipOutStream {
 public:
  virtual int Write(const void* data, uint32_t size, uint32_t* processed) = 0;
  virtual int Seek(int64_t offset, uint32_t origin, uint64_t* position) = 0;
  virtual int SetSize(uint64_t size) = 0;
  virtual ~C7ZipOutStream() = default;
};

class C7ZipArchiveItem : public virtual C7ZipObject {
 public:
  ~C7ZipArchiveItem() override = default;
  virtual std::wstring GetFullPath() const = 0;
  virtual uint64_t GetSize() const = 0;
  virtual bool IsDir() const = 0;
  virtual bool IsEncrypted() const = 0;
  virtual uint32_t GetArchiveIndex() const = 0;
  virtual bool GetUInt64Property(lib7zip::PropertyIndexEnum index, uint64_t& value) const = 0;
  virtual bool GetBoolProperty(lib7zip::PropertyIndexEnum index, bool& value) const = 0;
  virtual bool GetStringProperty(lib7zip::PropertyIndexEnum index, std::wstring& value) const = 0;
  virtual bool GetFileTimeProperty(lib7zip::PropertyIndexEnum index, uint64_t& value) const = 0;
  virtual std::wstring GetArchiveItemPassword() const = 0;
  virtual void SetArchiveItemPassword(const std::wstring& password) = 0;
  virtual bool IsPasswordSet() const = 0;
};

class C7ZipArchive : public virtual C7ZipObject {
 public:
  ~C7ZipArchive() override = default;
  virtual bool GetItemCount(uint32_t* count) = 0;
  virtual bool GetItemInfo(uint32_t index, C7ZipArchiveItem** item) = 0;
  virtual bool Extract(uint32_t index, C7ZipOutStream* stream) = 0;
  virtual bool Extract(uint32_t index, C7ZipOutStream* stream, const std::wstring& password) = 0;
  // True only when the plug-in reported the member intact: a checksum error, a
  // wrong password or an unsupported method is a failure.
  virtual bool Extract(const C7ZipArchiveItem* item, C7ZipOutStream* stream) = 0;
  virtual std::wstring GetArchivePassword() const = 0;
  virtual void SetArchivePassword(const std::wstring& password) = 0;
  virtual bool IsPasswordSet() const = 0;
  virtual void Close() = 0;
  virtual bool GetUInt64Property(lib7zip::PropertyIndexEnum index, uint64_t& value) = 0;
  virtual bool GetBoolProperty(lib7zip::PropertyIndexEnum index, bool& value) = 0;
  virtual bool GetStringProperty(lib7zip::PropertyIndexEnum index, std::wstring& value) = 0;
  virtual bool GetFileTimeProperty(lib7zip::PropertyIndexEnum index, uint64_t& value) = 0;
};

class C7ZipDllHandler;

class C7ZipLibrary {
 public:
  static constexpr const char* kDefaultPluginPath = "/usr/lib/p7zip/7z.so";

  // plugin_path: absolute; refused when it, or a folder above it, is writable
  // by group or others or owned by neither root nor this process's user.
  explicit C7ZipLibrary(std::string plugin_path = kDefaultPluginPath);
  C7ZipLibrary(const C7ZipLibrary&) = delete;
  C7ZipLibrary& operator=(const C7ZipLibrary&) = delete;
  virtual ~C7ZipLibrary();

  // Loads the plug-in, reads its tables and checks it by opening a small zip
  // held in memory; a plug-in that fails the check is not used.
  bool Initialize();
  void Deinitialize();
  bool GetSupportedExts(std::vector<std::wstring>& exts);
  bool OpenArchive(C7ZipInStream* stream, C7ZipArchive** archive, bool detect_by_signature);
  bool OpenArchive(C7ZipInStream* stream, C7ZipArchive** archive, const std::wstring& password,
                   bool detect_by_signature);
  // A split archive from its first volume on; the volume set must outlive the archive.
  bool OpenMultiVolumeArchive(C7ZipMultiVolumes* volumes, C7ZipArchive** archive, bool detect_by_signature);
  bool OpenMultiVolumeArchive(C7ZipMultiVolumes* volumes, C7ZipArchive** archive, const std::wstring& password,
                              bool detect_by_signature);
  const C7ZipObjectPtrArray& GetHandlers() const { return handlers_; }
  const std::string& plugin_path() const { return plugin_path_; }
  // Why the last Initialize did not load the plug-in (the file or folder
  // that failed the check, or the loader's error); empty when it loaded.
  const std::string& refusal() const { return refusal_; }

 private:
  bool SelfTest();

  bool initialized_ = false;
  C7ZipObjectPtrArray handlers_{true};
  std::string plugin_path_;
  std::string refusal_;
};
