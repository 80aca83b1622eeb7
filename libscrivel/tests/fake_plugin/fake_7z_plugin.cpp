// A stand-in 7-Zip plug-in whose format and method tables hold the edge cases
// the wrapper must read: built once per FAKE_* variant.
//   FAKE_EMPTY   0 methods, 0 formats
//   FAKE_SINGLE  GetHandlerProperty only (one format), whatever the count says
//   FAKE_TABLE   extensions with a double blank, multi-signatures, a short
//                one, a class id of the wrong type, methods with gaps
//   FAKE_NO_METHOD_PROPERTY  no GetMethodProperty: not a plug-in
// FAKE_TABLE's format "Plain" (signature "sig" at offset 7) has an archive
// handler whose behaviour the byte at offset 10 picks:
//   'P' asks the open callback for a password      'S' names a main sub-file "data"
//   'Q' asks the open callback for properties      'E' reports a checksum error
// otherwise one member without a path, 42 bytes by a VT_UI4 size. What it was
// told is kept for FakeReport. Every other CreateObject fails.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <algorithm>
#include <string>

#include "archive/plugin_interfaces.h"

// C linkage keeps the names unmangled for lookup by name, and the attribute exports them even when
// the build hides symbols by default.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Lays out a BSTR: a four-byte length in bytes, the data, then a zero wchar_t that calloc has
// already supplied. The result points past the length, so "sig" gives a prefix of 3 and the block
// must be freed from four bytes before the pointer. The explicit length lets the data contain zero
// bytes.
BSTR Bytes(const std::string& bytes) {
  auto* block = static_cast<char*>(std::calloc(1, 4 + bytes.size() + sizeof(wchar_t)));
  auto length = static_cast<uint32_t>(bytes.size());
  std::memcpy(block, &length, 4);
  std::memcpy(block + 4, bytes.data(), bytes.size());
  return reinterpret_cast<BSTR>(block + 4);
}

HRESULT SetBytes(PROPVARIANT* v, const std::string& bytes) {
  v->vt = VT_BSTR;
  v->bstrVal = Bytes(bytes);
  return S_OK;
}

// The length prefix counts bytes, not characters: "one" is stored with length 12 where wchar_t has
// four bytes.
HRESULT SetText(PROPVARIANT* v, const wchar_t* text) {
  return SetBytes(v, std::string(reinterpret_cast<const char*>(text), std::wcslen(text) * sizeof(wchar_t)));
}

// Stores through the 64-bit member whatever the type. On a little-endian machine a reader of the
// 32-bit member finds the low half there.
[[maybe_unused]] HRESULT SetUInt(PROPVARIANT* v, VARTYPE type, uint64_t value) {
  v->vt = type;
  v->uhVal = value;
  return S_OK;
}

// Gives the 16 bytes of a GUID, with n as the last one. Formats use their index, methods 0x40 and
// up or 0x50, so the ids do not collide.
std::string ClassId(uint8_t n) { return std::string(15, '\x11') + static_cast<char>(n); }

struct Format {
  const wchar_t* name;
  const wchar_t* exts;
  const char* signature;  // null: none
  // A run of signatures, each preceded by a byte with its length.
  std::string multi;      // empty: none
  // Makes the class id a VT_UI4 instead of a byte string.
  bool class_id_is_number;
  // Chooses both type and value of the signature offset: 4 as VT_UI8, or else 7 as VT_UI4.
  bool offset_is_ui8;
};

// Zipish's run holds "PK" (length 2) and "abc" (length 3), seven bytes in all. Short's claims five
// bytes but has two. The literals are split because "\x03abc" would be read as one long hex
// escape. CreateObject relies on Plain being at index 3.
const Format kFormats[] = {
    {L"Zipish", L"zip jar  xpi", "XX", std::string("\x02PK\x03" "abc", 7), false, true},
    {L"Short", L"sho", nullptr, std::string("\x05" "ab", 3), false, false},
    {L"NoClass", L"nc", "NC", "", true, false},
    {L"Plain", L"pln", "sig", "", false, false},
};

HRESULT FormatProperty(uint32_t index, PROPID id, PROPVARIANT* v) {
  // A property that is not set below stays VT_EMPTY with S_OK, which means "no value" rather than
  // failure.
  v->vt = VT_EMPTY;
#if defined(FAKE_TABLE)
  if (index >= std::size(kFormats)) return E_FAIL;
  const Format& f = kFormats[index];
  switch (id) {
    case 0: return SetText(v, f.name);
    case 1: return f.class_id_is_number ? SetUInt(v, VT_UI4, 1) : SetBytes(v, ClassId(static_cast<uint8_t>(index)));
    case 2: return SetText(v, f.exts);
    case 6: return f.signature != nullptr ? SetBytes(v, f.signature) : S_OK;
    case 7: return !f.multi.empty() ? SetBytes(v, f.multi) : S_OK;
    // Plain's offset of 7 must agree with where FakeArchive::Open looks for "sig".
    case 8: return f.offset_is_ui8 ? SetUInt(v, VT_UI8, 4) : SetUInt(v, VT_UI4, 7);
    default: return S_OK;
  }
#else
  switch (id) {
    case 0: return SetText(v, index == 0 ? L"Only" : L"Other");
    case 1: return SetBytes(v, ClassId(static_cast<uint8_t>(index)));
    case 2: return SetText(v, L"one");
    default: return S_OK;
  }
#endif
}

}  // namespace

EXPORT HRESULT GetNumberOfMethods(uint32_t* count) {
#if defined(FAKE_TABLE)
  *count = 3;
#else
  *count = 0;
#endif
  return S_OK;
}

#if !defined(FAKE_NO_METHOD_PROPERTY)
// Method 0 has both coders, 1 a decoder only, 2 a decoder id of the wrong type.
EXPORT HRESULT GetMethodProperty(uint32_t index, PROPID id, PROPVARIANT* v) {
  v->vt = VT_EMPTY;
  // Property 2 carries the decoder id, 0x40 for method 0 and 0x41 for method 1. Property 3 carries
  // the encoder id, which only method 0 has.
  if (id == 2) return index == 2 ? SetUInt(v, VT_UI4, 5) : SetBytes(v, ClassId(static_cast<uint8_t>(0x40 + index)));
  if (id == 3 && index == 0) return SetBytes(v, ClassId(0x50));
  return S_OK;
}
#endif

EXPORT HRESULT GetNumberOfFormats(uint32_t* count) {
#if defined(FAKE_EMPTY)
  *count = 0;
#elif defined(FAKE_SINGLE)
  *count = 5;
#else
  *count = std::size(kFormats);
#endif
  return S_OK;
}

#if defined(FAKE_SINGLE)
// This entry point takes no index, so the answers are those of format 0 whatever the count was.
EXPORT HRESULT GetHandlerProperty(PROPID id, PROPVARIANT* v) { return FormatProperty(0, id, v); }
#else
EXPORT HRESULT GetHandlerProperty2(uint32_t index, PROPID id, PROPVARIANT* v) { return FormatProperty(index, id, v); }
#endif

namespace {

// Open starts it afresh once it has accepted a stream, and later calls append to it. A refused
// Open leaves the previous text.
std::string g_report;  // what the last archive handler was told

// Reference counting shared by the fake objects. The count starts at 0, so whoever creates an
// object must call AddRef before handing it out. The virtual destructor lets the delete below
// destroy the derived object.
template <typename Base>
class Counted : public Base {
 public:
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    // Kept in a local because refs_ no longer exists after the delete.
    uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  virtual ~Counted() = default;

 private:
  uint32_t refs_ = 0;
};

class MemoryStream : public Counted<IInStream> {
 public:
  explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out = iid == IID_IInStream || iid == IID_ISequentialInStream || iid == IID_IUnknown ? this : nullptr;
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override {
    // Reads at most what is left: at position 10 of a 16-byte stream, a request for 11 bytes gets
    // 6. At the end it gets 0 with S_OK.
    size_t n = pos_ < bytes_.size() ? std::min<size_t>(size, bytes_.size() - pos_) : 0;
    std::memcpy(data, bytes_.data() + pos_, n);
    pos_ += n;
    if (processed != nullptr) *processed = static_cast<uint32_t>(n);
    return S_OK;
  }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) override {
    // Origin 0 counts from the start, 1 from the current position, and other values from the end.
    pos_ = static_cast<size_t>((origin == 0 ? 0 : origin == 1 ? pos_ : bytes_.size()) + offset);
    if (position != nullptr) *position = pos_;
    return S_OK;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// Writes the type number, a colon and the value, so a VT_UI4 of 42 becomes "19:42". Types without
// a branch here show only the number and colon. Characters are narrowed to one byte, which suits
// ASCII text.
std::string VarText(const PROPVARIANT& v) {
  std::string out = std::to_string(v.vt) + ":";
  if (v.vt == VT_BSTR) {
    for (const wchar_t* c = v.bstrVal; *c; ++c) out.push_back(static_cast<char>(*c));
  } else if (v.vt == VT_UI4 || v.vt == VT_I4) {
    out += std::to_string(v.ulVal);
  } else if (v.vt == VT_BOOL) {
    out += v.boolVal ? "true" : "false";
  }
  return out;
}

class FakeArchive : public Counted<IInArchive>, public IInArchiveGetStream {
 public:
  // The casts matter because the two interfaces sit at different addresses within the object.
  // IInArchiveGetStream is offered only in mode 'S', hence not before Open has set the mode.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (iid == IID_IInArchive || iid == IID_IUnknown) {
      *out = static_cast<IInArchive*>(this);
    } else if (iid == IID_IInArchiveGetStream && mode_ == 'S') {
      *out = static_cast<IInArchiveGetStream*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // Both bases declare AddRef and Release. Forwarding them here gives the object one count,
  // whichever interface pointer is used.
  uint32_t AddRef() override { return Counted<IInArchive>::AddRef(); }
  uint32_t Release() override { return Counted<IInArchive>::Release(); }

  // Needs 11 bytes: seven of any value, "sig" at 7 to 9 and the mode at 10, so "xxxxxxxsigP"
  // selects 'P'. max_start is dereferenced and must not be null.
  HRESULT Open(IInStream* stream, const uint64_t* max_start, IArchiveOpenCallback* callback) override {
    char head[11] = {};
    uint32_t got = 0;
    stream->Seek(0, 0, nullptr);
    stream->Read(head, sizeof head, &got);
    // S_FALSE says that the stream is not this format, as distinct from an error. The mode and the
    // report are still untouched at this point.
    if (got < sizeof head || std::memcmp(head + 7, "sig", 3) != 0) return S_FALSE;
    mode_ = head[10];
    g_report = "max_start=" + std::to_string(*max_start);
    // The outcome of the password request becomes the result of Open, whereas the property queries
    // cannot make it fail.
    if (mode_ == 'P') return AskPassword(callback);
    if (mode_ == 'Q') AskProperties(callback);
    return S_OK;
  }
  HRESULT Close() override { return S_OK; }
  HRESULT GetNumberOfItems(uint32_t* count) override {
    *count = 1;
    return S_OK;
  }
  HRESULT GetProperty(uint32_t, PROPID id, PROPVARIANT* v) override {
    v->vt = VT_EMPTY;
    if (id == 3 && mode_ == 'S') return SetText(v, L"data");
    if (id == 7) return SetUInt(v, VT_UI4, 42);
    return S_OK;
  }
  // Ignores the requested indices and the test flag and always delivers item 0.
  HRESULT Extract(const uint32_t*, uint32_t, int32_t, IArchiveExtractCallback* callback) override {
    ICryptoGetTextPassword* crypto = nullptr;
    // A callback without the password interface is accepted here, unlike in AskPassword.
    if (callback->QueryInterface(IID_ICryptoGetTextPassword, reinterpret_cast<void**>(&crypto)) == S_OK) {
      BSTR password = nullptr;
      crypto->CryptoGetTextPassword(&password);
      g_report += " extract-password=" + VarText(PROPVARIANT{VT_BSTR, 0, 0, 0, {.bstrVal = password}});
      // The callback's string must have the layout that Bytes makes, in memory from malloc or
      // calloc, since the block is freed from its length prefix.
      std::free(reinterpret_cast<char*>(password) - 4);
      crypto->Release();
    }
    ISequentialOutStream* out = nullptr;
    callback->GetStream(0, &out, 0);
    out->Write("fake", 4, nullptr);
    out->Release();
    return callback->SetOperationResult(mode_ == 'E' ? 3 : 0);
  }
  HRESULT GetArchiveProperty(PROPID id, PROPVARIANT* v) override {
    v->vt = VT_EMPTY;
    // Names item 0 as the main sub-file. GetProperty then calls it "data" and GetStream supplies
    // its content.
    return id == 1 && mode_ == 'S' ? SetUInt(v, VT_UI4, 0) : S_OK;
  }
  HRESULT GetNumberOfProperties(uint32_t*) override { return E_FAIL; }
  HRESULT GetPropertyInfo(uint32_t, BSTR*, PROPID*, VARTYPE*) override { return E_FAIL; }
  HRESULT GetNumberOfArchiveProperties(uint32_t*) override { return E_FAIL; }
  HRESULT GetArchivePropertyInfo(uint32_t, BSTR*, PROPID*, VARTYPE*) override { return E_FAIL; }
  HRESULT GetStream(uint32_t, ISequentialInStream** stream) override {
    // The inner bytes have "sig" at offset 7 again, so this handler can open them too. The '-' at
    // offset 10 selects none of the special modes.
    auto* sub = new MemoryStream("xxxxxxxsig-inner");
    sub->AddRef();
    *stream = sub;
    return S_OK;
  }

 private:
  HRESULT AskPassword(IArchiveOpenCallback* callback) {
    ICryptoGetTextPassword* crypto = nullptr;
    if (callback->QueryInterface(IID_ICryptoGetTextPassword, reinterpret_cast<void**>(&crypto)) != S_OK) return E_FAIL;
    BSTR password = nullptr;
    HRESULT hr = crypto->CryptoGetTextPassword(&password);
    // Released before the result is checked, so a refusal does not leak the reference.
    crypto->Release();
    if (hr != S_OK) return hr;
    g_report += " password=" + VarText(PROPVARIANT{VT_BSTR, 0, 0, 0, {.bstrVal = password}});
    std::free(reinterpret_cast<char*>(password) - 4);
    return S_OK;
  }
  void AskProperties(IArchiveOpenCallback* callback) {
    IArchiveOpenVolumeCallback* volumes = nullptr;
    if (callback->QueryInterface(IID_IArchiveOpenVolumeCallback, reinterpret_cast<void**>(&volumes)) != S_OK) return;
    for (PROPID id : {4u, 6u, 7u, 9u, 12u}) {
      // A fresh variant for each id, so a property the callback leaves unset is reported as empty
      // and not as the previous value.
      PROPVARIANT v{};
      volumes->GetProperty(id, &v);
      g_report += " " + std::to_string(id) + "=" + VarText(v);
    }
    IInStream* next = nullptr;
    // Records the result code as a decimal number, 0 for S_OK and 1 for S_FALSE.
    g_report += " volume=" + std::to_string(volumes->GetStream(L"x.002", &next));
    volumes->Release();
  }

  char mode_ = 0;
};

}  // namespace

// The pointer is valid only until the report changes, so a caller should copy the text before
// using the archive again.
EXPORT const char* FakeReport() { return g_report.c_str(); }

EXPORT HRESULT CreateObject(const GUID* cls, const GUID* iid, void** out) {
  *out = nullptr;
#if defined(FAKE_TABLE)
  // Only the class id of format 3, Plain, can be created, and only as IInArchive.
  if (std::memcmp(cls, ClassId(3).data(), sizeof(GUID)) == 0 && *iid == IID_IInArchive) {
    auto* archive = new FakeArchive;
    // This is the caller's reference, as the count starts at 0.
    archive->AddRef();
    *out = static_cast<IInArchive*>(archive);
    return S_OK;
  }
#else
  (void)cls;
  (void)iid;
#endif
  return CLASS_E_CLASSNOTAVAILABLE;
}
