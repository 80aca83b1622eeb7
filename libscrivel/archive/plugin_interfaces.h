// The 7-Zip plug-in's COM-style interfaces, declared to match the plug-in that
// is loaded (/usr/lib/p7zip/7z.so, 7-Zip 26): no virtual destructor, so every
// slot after Release is the interface's own operation. A destructor slot here
// would shift each call by two and crash on the first Open; the start-up
// self-test of C7ZipLibrary catches such a mismatch.
#pragma once

#include "archive/com_types.h"

// 23170F69-40C1-278A-0000-00gg00nn0000
constexpr GUID PluginIid(uint8_t group, uint8_t number) {
  // The interfaces differ only in two bytes of the last part. PluginIid(0x03, 0x04) gives
  // 23170F69-40C1-278A-0000-000300040000, the id of IOutStream.
  return GUID{0x23170F69, 0x40C1, 0x278A, {0, 0, 0, group, 0, number, 0, 0}};
}

// The standard COM id, which lies outside the plug-in's own numbering and so is written out.
constexpr GUID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID IID_ISequentialInStream = PluginIid(0x03, 0x01);
constexpr GUID IID_ISequentialOutStream = PluginIid(0x03, 0x02);
constexpr GUID IID_IInStream = PluginIid(0x03, 0x03);
constexpr GUID IID_IOutStream = PluginIid(0x03, 0x04);
constexpr GUID IID_IStreamGetSize = PluginIid(0x03, 0x06);
constexpr GUID IID_ICompressCodecsInfo = PluginIid(0x04, 0x60);
constexpr GUID IID_ISetCompressCodecsInfo = PluginIid(0x04, 0x61);
constexpr GUID IID_ICryptoGetTextPassword = PluginIid(0x05, 0x10);
constexpr GUID IID_IArchiveOpenCallback = PluginIid(0x06, 0x10);
constexpr GUID IID_IArchiveExtractCallback = PluginIid(0x06, 0x20);
constexpr GUID IID_IArchiveOpenVolumeCallback = PluginIid(0x06, 0x30);
constexpr GUID IID_IInArchiveGetStream = PluginIid(0x06, 0x40);
constexpr GUID IID_IArchiveOpenSetSubArchiveName = PluginIid(0x06, 0x50);
constexpr GUID IID_IInArchive = PluginIid(0x06, 0x60);

// Property ids of archives and members (7-Zip's numbering).
enum PluginPropId : PROPID {
  // These numbers cross the plug-in boundary as plain PROPIDs, so they must equal the plug-in's
  // own. A changed value would still compile but would fetch a different property.
  kpidPath = 3,
  kpidName = 4,
  kpidExtension = 5,
  kpidIsDir = 6,
  kpidSize = 7,
  kpidAttrib = 9,
  kpidCTime = 10,
  kpidATime = 11,
  kpidMTime = 12,
  kpidEncrypted = 15,
  kpidIsAnti = 21,
  // Asked for through GetArchiveProperty, not GetProperty, as it belongs to the archive as a
  // whole. InternalOpenArchive uses it to find the archive inside the archive.
  kpidMainSubfile = 1,  // archive property
};

// Outcome of one member's extraction, as the plug-in reports it.
constexpr int32_t kOperationOk = 0;
constexpr int32_t kExtractModeExtract = 0;

// The three slots that open every interface below. Calls go by position in the function table, so
// neither the order nor the number of virtual functions may change here or in the derived types.
struct IUnknown {
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
};

// S_OK with fewer bytes than asked for is allowed, and S_OK with none marks the end; readers
// therefore loop, as ReadStream does.
struct ISequentialInStream : IUnknown {
  virtual HRESULT Read(void* data, uint32_t size, uint32_t* processed) = 0;
};

// origin counts from the start for 0, from the current position for 1 and from the end for 2.
// position may be null when the caller does not want the new place.
struct IInStream : ISequentialInStream {
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) = 0;
};

struct IStreamGetSize : IUnknown {
  virtual HRESULT GetSize(uint64_t* size) = 0;
};

struct ISequentialOutStream : IUnknown {
  virtual HRESULT Write(const void* data, uint32_t size, uint32_t* processed) = 0;
};

struct IOutStream : ISequentialOutStream {
  virtual HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) = 0;
  virtual HRESULT SetSize(uint64_t size) = 0;
};

// Base of the extract callback, whose own operations follow these two slots. The total arrives by
// value here, while the open callback takes pointers, so the two SetTotal functions are not
// interchangeable.
struct IProgress : IUnknown {
  virtual HRESULT SetTotal(uint64_t total) = 0;
  virtual HRESULT SetCompleted(const uint64_t* completed) = 0;
};

struct IArchiveOpenCallback : IUnknown {
  virtual HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) = 0;
  virtual HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) = 0;
};

// For each member the plug-in asks for the output stream, announces the operation and then reports
// its outcome. The outcome arrives as an argument of SetOperationResult, so a damaged member need
// not show in the result of Extract itself.
struct IArchiveExtractCallback : IProgress {
  virtual HRESULT GetStream(uint32_t index, ISequentialOutStream** out, int32_t ask_mode) = 0;
  virtual HRESULT PrepareOperation(int32_t ask_mode) = 0;
  virtual HRESULT SetOperationResult(int32_t result) = 0;
};

// An optional side of the open callback, which the plug-in finds through QueryInterface.
// GetProperty describes the current volume and GetStream fetches another by name.
struct IArchiveOpenVolumeCallback : IUnknown {
  virtual HRESULT GetProperty(PROPID id, PROPVARIANT* value) = 0;
  virtual HRESULT GetStream(const wchar_t* name, IInStream** stream) = 0;
};

struct IArchiveOpenSetSubArchiveName : IUnknown {
  virtual HRESULT SetSubArchiveName(const wchar_t* name) = 0;
};

struct ICryptoGetTextPassword : IUnknown {
  virtual HRESULT CryptoGetTextPassword(BSTR* password) = 0;
};

// The archive object that CreateObject makes for one format. Open must succeed before items are
// counted, read or extracted. The unused operations at the end stay declared so that the table
// matches the plug-in's.
struct IInArchive : IUnknown {
  virtual HRESULT Open(IInStream* stream, const uint64_t* max_check_start, IArchiveOpenCallback* callback) = 0;
  virtual HRESULT Close() = 0;
  virtual HRESULT GetNumberOfItems(uint32_t* count) = 0;
  virtual HRESULT GetProperty(uint32_t index, PROPID id, PROPVARIANT* value) = 0;
  virtual HRESULT Extract(const uint32_t* indices, uint32_t count, int32_t test_mode,
                          IArchiveExtractCallback* callback) = 0;
  virtual HRESULT GetArchiveProperty(PROPID id, PROPVARIANT* value) = 0;
  virtual HRESULT GetNumberOfProperties(uint32_t* count) = 0;
  virtual HRESULT GetPropertyInfo(uint32_t index, BSTR* name, PROPID* id, VARTYPE* type) = 0;
  virtual HRESULT GetNumberOfArchiveProperties(uint32_t* count) = 0;
  virtual HRESULT GetArchivePropertyInfo(uint32_t index, BSTR* name, PROPID* id, VARTYPE* type) = 0;
};

// Offered by formats that can expose a member as a stream without extracting it; the descent into
// a main sub-file depends on it.
struct IInArchiveGetStream : IUnknown {
  virtual HRESULT GetStream(uint32_t index, ISequentialInStream** stream) = 0;
};

struct ICompressCodecsInfo : IUnknown {
  virtual HRESULT GetNumMethods(uint32_t* count) = 0;
  virtual HRESULT GetProperty(uint32_t index, PROPID id, PROPVARIANT* value) = 0;
  virtual HRESULT CreateDecoder(uint32_t index, const GUID* iid, void** coder) = 0;
  virtual HRESULT CreateEncoder(uint32_t index, const GUID* iid, void** coder) = 0;
};

// Implemented by formats that take their codecs from outside; OpenWithFormat hands them over
// before it calls Open.
struct ISetCompressCodecsInfo : IUnknown {
  virtual HRESULT SetCompressCodecsInfo(ICompressCodecsInfo* info) = 0;
};

// Holds one reference; releases it when replaced or destroyed.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  // By default adds a reference, which suits new objects whose count starts at 0. Pass add_ref as
  // false to take over a reference that the caller already holds.
  explicit ComPtr(T* p, bool add_ref = true) : p_(p) {
    if (p_ != nullptr && add_ref) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr& operator=(const ComPtr& o) {
    // The copy takes its reference before the old one is released, so assigning a pointer to
    // itself is harmless. After the swap, the copy's destructor releases the previous object.
    ComPtr copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  ~ComPtr() { Reset(); }
  void Reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  // For an out parameter that hands over one reference.
  T** Out() {
    // The callee overwrites the pointer without looking at it, so a reference still held here
    // would be lost if it were not released first.
    Reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // Forces an explicit get() in conditions, so a null test is always visible as one on the raw
  // pointer.
  explicit operator bool() const = delete;

 private:
  T* p_ = nullptr;
};

// Asks an object for another of its interfaces; null when it has none.
template <typename To, typename From>
ComPtr<To> QueryAs(From* object, const GUID& iid) {
  ComPtr<To> out;
  // QueryInterface already adds the reference that out then owns, so none is added here. A null
  // object skips the call and gives a null result.
  if (object != nullptr && object->QueryInterface(iid, reinterpret_cast<void**>(out.Out())) != S_OK) out.Reset();
  return out;
}

// Reference counting for the wrapper's own objects.
#define C7ZIP_REFCOUNT                                  \
  uint32_t AddRef() override { return ++refs_; }        \
  uint32_t Release() override {                         \
    uint32_t left = --refs_;                            \
    if (left == 0) delete this;                         \
    return left;                                        \
  }                                                     \
  uint32_t refs_ = 0;
