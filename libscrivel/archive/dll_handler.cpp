/*
 * Opens a plug-in library after checking the file and the folders above it, finds its entry points
 * and reads its formats and codecs into tables. Load7ZLibrary yields the handle that a
 * C7ZipDllHandler takes over; the constructor fills functions_ first, because LoadCodecs and
 * LoadFormats call through it. Codec entries keep a pointer to that function table, and
 * C7ZipCompressCodecsInfo borrows the entries of the library's handlers to present them as one
 * list. The handlers must therefore outlive that list and must not be deinitialized while it is in
 * use.
 */
#include "archive/dll_handler.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "archive/wide_string.h"
#include "util.h"

using NWindows::NCOM::CPropVariant;

namespace {

// Format and method property ids read from the plug-in.
enum : PROPID {
  // Formats and methods are numbered separately: 2 means kFormatExtensions for a format but
  // kMethodDecoder for a method, so an id has a meaning only together with the function it is
  // passed to.
  kFormatName = 0,
  kFormatClassId = 1,
  kFormatExtensions = 2,
  kFormatAddExtensions = 3,
  kFormatUpdate = 4,
  kFormatKeepName = 5,
  kFormatSignature = 6,
  kFormatMultiSignature = 7,
  kFormatSignatureOffset = 8,
  kMethodDecoder = 2,
  kMethodEncoder = 3,
  kMethodDecoderAssigned = 7,
  kMethodEncoderAssigned = 8,
};

HRESULT ReadProp(const _union_7zip_functions* f, uint32_t index, PROPID id, CPropVariant& value) {
  // GetHandlerProperty takes no index and can describe one format only, which is why LoadFormats
  // holds the count at 1 without GetHandlerProperty2. LoadFormats also makes sure that one of the
  // two exists before this is reached.
  if (f->GetHandlerProperty2 != nullptr) return f->GetHandlerProperty2(index, id, &value);
  return f->GetHandlerProperty(id, &value);
}

HRESULT ReadBoolProp(const _union_7zip_functions* f, uint32_t index, PROPID id, bool& out) {
  CPropVariant value;
  HRESULT hr = ReadProp(f, index, id, value);
  if (hr != S_OK) return hr;
  // An empty property leaves out as the caller set it, so defaults survive.
  if (value.vt == VT_EMPTY) return S_OK;
  if (value.vt != VT_BOOL) return E_FAIL;
  out = value.boolVal != 0;
  return S_OK;
}

HRESULT ReadStringProp(const _union_7zip_functions* f, uint32_t index, PROPID id, std::wstring& out) {
  CPropVariant value;
  HRESULT hr = ReadProp(f, index, id, value);
  if (hr != S_OK) return hr;
  if (value.vt == VT_EMPTY) return S_OK;
  if (value.vt != VT_BSTR) return E_FAIL;
  // Taken by counted length, so embedded zeros are kept; a null string leaves out unchanged.
  if (value.bstrVal != nullptr) out.assign(value.bstrVal, SysStringLen(value.bstrVal));
  return S_OK;
}

// The bytes of a string value, unchanged; false for another type.
bool BytesOf(const PROPVARIANT& value, ByteBuffer& out) {
  if (value.vt != VT_BSTR) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(value.bstrVal);
  out.assign(bytes, bytes + SysStringByteLen(value.bstrVal));
  return true;
}

bool GuidOf(const PROPVARIANT& value, GUID& out) {
  ByteBuffer bytes;
  // A shorter string is refused because the copy would read past its end.
  if (!BytesOf(value, bytes) || bytes.size() < sizeof(GUID)) return false;
  std::memcpy(&out, bytes.data(), sizeof(GUID));
  return true;
}

HRESULT GetCoderClass(const _union_7zip_functions* f, uint32_t index, PROPID id, GUID& out, bool& assigned) {
  // The flag separates the two S_OK results: an empty property leaves it false and out untouched,
  // while a class id that was read sets it.
  assigned = false;
  CPropVariant value;
  HRESULT hr = f->GetMethodProperty(index, id, &value);
  if (hr != S_OK) return hr;
  if (value.vt == VT_EMPTY) return S_OK;
  if (!GuidOf(value, out)) return E_FAIL;
  assigned = true;
  return S_OK;
}

// One format's entry, or null when its name, class id or extensions fail.
C7ZipFormatInfo* ReadFormat(const _union_7zip_functions* f, uint32_t index) {
  std::wstring name, exts, add_exts;
  CPropVariant class_id;
  GUID cls{};
  // The fields that can reject a format are read before the entry is allocated, so these early
  // returns have nothing to free.
  if (ReadStringProp(f, index, kFormatName, name) != S_OK) return nullptr;
  if (ReadProp(f, index, kFormatClassId, class_id) != S_OK || !GuidOf(class_id, cls)) return nullptr;
  if (ReadStringProp(f, index, kFormatExtensions, exts) != S_OK) return nullptr;
  if (ReadStringProp(f, index, kFormatAddExtensions, add_exts) != S_OK) return nullptr;
  auto* info = new C7ZipFormatInfo;
  (void)ReadBoolProp(f, index, kFormatUpdate, info->m_UpdateEnabled);  // unreadable: no update
  if (info->m_UpdateEnabled) (void)ReadBoolProp(f, index, kFormatKeepName, info->m_KeepName);  // likewise
  CPropVariant sig;
  // A missing, empty or wrongly typed signature does not reject the format; it only adds nothing
  // to Signatures.
  if (ReadProp(f, index, kFormatSignature, sig) == S_OK && BytesOf(sig, info->m_Signature) &&
      !info->m_Signature.empty()) {
    info->Signatures.push_back(info->m_Signature);
  }
  CPropVariant multi;
  if (ReadProp(f, index, kFormatMultiSignature, multi) == S_OK && BytesOf(multi, info->m_MultiSignature)) {
    // The multi-signature replaces the single signature instead of adding to it.
    info->Signatures.clear();
    ParseMultiSignature(info->m_MultiSignature, info->Signatures);
  }
  CPropVariant offset;
  // With another type or a failed read the offset stays 0.
  if (ReadProp(f, index, kFormatSignatureOffset, offset) == S_OK && offset.vt == VT_UI4) {
    info->m_SignatureOffset = offset.ulVal;
  }
  info->m_Name = name;
  info->m_ClassID = cls;
  SplitString(exts, info->Exts);
  SplitString(add_exts, info->AddExts);
  // This is the plug-in's index, not the position in the table. LoadFormats skips entries that
  // fail, so if index 1 fails, index 2 sits at position 1 and still carries 2.
  info->FormatIndex = index;
  return info;
}

bool OwnedAndClosed(const struct stat& st) {
  // The owner may have write permission: mode 0755 passes, while 0775 fails on its group write
  // bit.
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

HRESULT GetMethodPropertyString(const _union_7zip_functions* f, uint32_t index, PROPID id, std::wstring& out) {
  CPropVariant value;
  HRESULT hr = f->GetMethodProperty(index, id, &value);
  if (hr != S_OK) return hr;
  if (value.vt == VT_EMPTY) return S_OK;
  if (value.vt != VT_BSTR) return E_FAIL;
  if (value.bstrVal != nullptr) out.assign(value.bstrVal, SysStringLen(value.bstrVal));
  return S_OK;
}

HRESULT GetMethodPropertyGUID(const _union_7zip_functions* f, uint32_t index, PROPID id, GUID& out) {
  CPropVariant value;
  HRESULT hr = f->GetMethodProperty(index, id, &value);
  if (hr != S_OK) return hr;
  if (value.vt == VT_EMPTY) return S_OK;
  return GuidOf(value, out) ? S_OK : E_FAIL;
}

std::wstring GetHandlerPath(void* address) {
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return L".";
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return L".";
  return WidenString(path.substr(0, slash));
}

std::wstring C7ZipDllHandler::GetHandlerPath() const {
  return ::GetHandlerPath(reinterpret_cast<void*>(functions_.CreateObject));
}

void C7ZipObjectPtrArray::clear() {
  // An owning array deletes its objects; a borrowing one only drops the pointers, which their
  // owner still has to delete.
  if (auto_release_) {
    for (C7ZipObject* o : *this) delete o;
  }
  // The base class is named because a plain clear() would call this function again.
  std::vector<C7ZipObject*>::clear();
}

void SplitString(const std::wstring& text, std::vector<std::wstring>& parts) {
  parts.clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(L' ', start);
    if (end == std::wstring::npos) end = text.size();
    // Empty pieces are dropped, so repeated spaces do no harm: "zip  jar" gives "zip" from 0 to 3,
    // nothing at 4, then "jar" from 5 to 8. Start becomes 9, past the size of 8, and the loop
    // ends.
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

void ParseMultiSignature(const ByteBuffer& data, std::vector<ByteBuffer>& signatures) {
  size_t pos = 0;
  size_t left = data.size();
  while (left > 0) {
    size_t n = data[pos++];
    --left;
    // A length that runs past the data ends the parse and keeps the entries read so far. Bytes 2,
    // 65, 66, 5, 67 give the entry 65, 66; then length 5 is read with 1 byte left, and the loop
    // stops.
    if (left < n) break;
    signatures.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos), data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    left -= n;
  }
}

bool LoadFormats(_union_7zip_functions* f, C7ZipObjectPtrArray& formats) {
  if (f->GetHandlerProperty == nullptr && f->GetHandlerProperty2 == nullptr) return false;
  // The 1 stands when the library has no function to count its formats.
  uint32_t count = 1;
  if (f->GetNumberOfFormats != nullptr && f->GetNumberOfFormats(&count) != S_OK) return false;
  if (f->GetHandlerProperty2 == nullptr) count = 1;
  for (uint32_t i = 0; i < count; ++i) {
    // A format that cannot be read is skipped without failing the load, so true may come with an
    // empty table.
    if (C7ZipFormatInfo* info = ReadFormat(f, i)) formats.push_back(info);
  }
  return true;
}

bool LoadCodecs(_union_7zip_functions* f, C7ZipObjectPtrArray& codecs) {
  if (f->CreateObject == nullptr || f->GetMethodProperty == nullptr || f->GetNumberOfMethods == nullptr) return false;
  uint32_t count = 0;
  if (f->GetNumberOfMethods(&count) != S_OK) return false;
  for (uint32_t i = 0; i < count; ++i) {
    GUID encoder{}, decoder{};
    bool has_encoder = false, has_decoder = false;
    // One unreadable class id leaves the whole method out. A method whose two properties are
    // merely empty is kept, with both flags false.
    if (GetCoderClass(f, i, kMethodEncoder, encoder, has_encoder) != S_OK) continue;
    if (GetCoderClass(f, i, kMethodDecoder, decoder, has_decoder) != S_OK) continue;
    auto* info = new C7ZipCodecInfo;
    info->Encoder = encoder;
    info->EncoderAssigned = has_encoder;
    info->Decoder = decoder;
    info->DecoderAssigned = has_decoder;
    info->CodecIndex = i;
    // The pointer is stored, not the table, so f must stay at its address for as long as the
    // entries are used.
    info->Functions = f;
    codecs.push_back(info);
  }
  return true;
}

C7ZipDllHandler::C7ZipDllHandler(C7ZipLibrary* library, void* handle) : library_(library), handle_(handle) {
  auto look = [this](const char* name, auto& fn) {
    // A name the library lacks gives null and no error; the checks after the lookups decide which
    // entry points are required.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle_, name));
  };
  look("GetMethodProperty", functions_.GetMethodProperty);
  look("GetNumberOfMethods", functions_.GetNumberOfMethods);
  look("GetNumberOfFormats", functions_.GetNumberOfFormats);
  look("GetHandlerProperty", functions_.GetHandlerProperty);
  look("GetHandlerProperty2", functions_.GetHandlerProperty2);
  look("CreateObject", functions_.CreateObject);
  // Without these three no codec could be listed or created, so the formats are not read either
  // and initialized_ stays false. The handle is kept, and the destructor closes it.
  if (functions_.GetMethodProperty == nullptr || functions_.GetNumberOfMethods == nullptr ||
      functions_.CreateObject == nullptr) {
    return;
  }
  bool codecs = LoadCodecs(&functions_, codecs_);
  bool formats = LoadFormats(&functions_, formats_);
  // One table is enough. Both loads ran as separate statements above, so success with the codecs
  // does not skip the formats.
  initialized_ = codecs || formats;
}

void C7ZipDllHandler::Deinitialize() {
  if (handle_ != nullptr) Free7ZLibrary(handle_);
  // Set to null so that the destructor, which calls this again, does not close the library twice.
  handle_ = nullptr;
  // The entries are this program's own objects with copies of the plug-in's data, so they can be
  // deleted after the library is closed.
  codecs_.clear();
  formats_.clear();
  initialized_ = false;
}

bool C7ZipDllHandler::GetSupportedExts(std::vector<std::wstring>& exts) {
  if (!initialized_) return false;
  for (C7ZipObject* o : formats_) {
    // C7ZipObject is a virtual base, and static_cast cannot go down from one, hence the
    // dynamic_cast. Extensions are appended to what exts holds, repeats included; AddExts are not
    // reported.
    for (const auto& ext : dynamic_cast<C7ZipFormatInfo*>(o)->Exts) exts.push_back(ext);
  }
  return true;
}

C7ZipCompressCodecsInfo::C7ZipCompressCodecsInfo(const C7ZipLibrary* library) {
  for (C7ZipObject* h : library->GetHandlers()) {
    // The list runs on across handlers: with 3 codecs in the first and 2 in the second, index 4 is
    // the second handler's second codec.
    for (C7ZipObject* c : dynamic_cast<C7ZipDllHandler*>(h)->GetCodecInfoArray()) methods_.push_back(c);
  }
}

HRESULT C7ZipCompressCodecsInfo::QueryInterface(const GUID& iid, void** out) {
  if (iid == IID_IUnknown || iid == IID_ICompressCodecsInfo) {
    *out = static_cast<ICompressCodecsInfo*>(this);
    // The pointer handed out counts as a reference, which the caller must release.
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT C7ZipCompressCodecsInfo::GetNumMethods(uint32_t* count) {
  *count = static_cast<uint32_t>(methods_.size());
  return S_OK;
}

HRESULT C7ZipCompressCodecsInfo::GetProperty(uint32_t index, PROPID id, PROPVARIANT* value) {
  if (index >= methods_.size()) return E_FAIL;  // the plug-in's own bound, checked anyway
  auto* codec = dynamic_cast<C7ZipCodecInfo*>(methods_[index]);
  // These two are answered from what LoadCodecs found. Other ids go to the library that offers the
  // codec, with CodecIndex in place of the list index.
  if (id == kMethodEncoderAssigned || id == kMethodDecoderAssigned) {
    CPropVariant answer(id == kMethodEncoderAssigned ? codec->EncoderAssigned : codec->DecoderAssigned);
    // Detach first clears what value holds, so value must arrive with a valid tag. It then empties
    // answer, whose destructor has nothing left to free.
    return answer.Detach(value);
  }
  return codec->Functions->GetMethodProperty(codec->CodecIndex, id, value);
}

HRESULT C7ZipCompressCodecsInfo::CreateDecoder(uint32_t index, const GUID* iid, void** coder) {
  if (index >= methods_.size()) return E_FAIL;
  auto* codec = dynamic_cast<C7ZipCodecInfo*>(methods_[index]);
  // S_OK here leaves *coder untouched, so a caller must set it to null beforehand and test it
  // afterwards; the result code alone does not show that a decoder was made.
  if (!codec->DecoderAssigned) return S_OK;
  return codec->Functions->CreateObject(&codec->Decoder, iid, coder);
}

HRESULT C7ZipCompressCodecsInfo::CreateEncoder(uint32_t index, const GUID* iid, void** coder) {
  if (index >= methods_.size()) return E_FAIL;
  auto* codec = dynamic_cast<C7ZipCodecInfo*>(methods_[index]);
  // As for decoders: S_OK without an encoder being made.
  if (!codec->EncoderAssigned) return S_OK;
  return codec->Functions->CreateObject(&codec->Encoder, iid, coder);
}

namespace {

// A folder whose entries others cannot replace: closed to group and others,
// or sticky and owned by root or this user (others may add entries there but
// neither rename nor replace ours), as /tmp is.
bool ClosedOrSticky(const struct stat& st) {
  return OwnedAndClosed(st) || ((st.st_mode & S_ISVTX) != 0 && (st.st_uid == 0 || st.st_uid == geteuid()));
}

}  // namespace

int OpenTrustedCode(const std::string& given, std::string* why) {
  auto refuse = [why](const std::string& what, const char* reason) {
    if (why != nullptr) *why = what + ": " + reason;
    return -1;
  };
  if (given.empty() || given[0] != '/') return refuse(given, "not an absolute path");
  // The file a link leads to; from there on no link is followed, so the
  // walk checks and opens the very folders and file it names.
  char resolved[PATH_MAX];
  if (::realpath(given.c_str(), resolved) == nullptr) return refuse(given, scrivel::util::ErrnoText());
  const std::string path = resolved;
  // The walk starts from a descriptor of the root, which has to pass the same folder test as those
  // below it. From then on each name is opened relative to the descriptor of the folder just
  // checked, so renaming a parent cannot redirect the walk.
  int folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (folder < 0 || ::fstat(folder, &st) != 0 || !ClosedOrSticky(st)) {
    if (folder >= 0) ::close(folder);
    return refuse("/", "writable by others");
  }
  size_t start = 1;
  for (;;) {
    // For "/usr/lib/a.so" the rounds take "usr" (1 to 4), "lib" (5 to 8) and, with no slash left,
    // "a.so" from 9. The last round expects a file, the earlier ones folders; so_far grows along
    // for the message.
    size_t end = path.find('/', start);
    const bool last = end == std::string::npos;
    const std::string name = path.substr(start, last ? std::string::npos : end - start);
    const std::string so_far = path.substr(0, last ? std::string::npos : end);
    // O_NOFOLLOW makes the open fail if the last part of the name has become a link since
    // realpath. O_NONBLOCK keeps a FIFO in the file's place from blocking the open, so the type
    // test below can refuse it. Folders are opened for reading, so one with search permission
    // alone is refused.
    int next = ::openat(folder, name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY));
    ::close(folder);
    if (next < 0) return refuse(so_far, scrivel::util::ErrnoText());
    if (::fstat(next, &st) != 0) {
      ::close(next);
      return refuse(so_far, scrivel::util::ErrnoText());
    }
    if (last) {
      if (!S_ISREG(st.st_mode) || !OwnedAndClosed(st)) {
        ::close(next);
        return refuse(so_far, S_ISREG(st.st_mode) ? "writable by others or owned by another user" : "not a regular file");
      }
      // Left non-blocking: the loader opens the file anew through
      // /proc/self/fd and never reads this descriptor.
      return next;
    }
    // Each folder on the way is ours (or root's) and either closed to others
    // or sticky: in a sticky folder others may add entries but neither rename
    // nor replace ours, so a sticky folder inside another (a test run's own
    // folder under /tmp) is as safe as one.
    if (!ClosedOrSticky(st)) {
      ::close(next);
      return refuse(so_far, "writable by others or owned by another user");
    }
    // The checked folder becomes the base of the next round, which closes it once the next name
    // has been opened.
    folder = next;
    start = end + 1;
  }
}

bool IsTrustedPluginPath(const std::string& given) {
  // The answer describes the moment of the call. Load7ZLibrary does not build on it but makes its
  // own walk and keeps the descriptor.
  int fd = OpenTrustedCode(given, nullptr);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void* LoadTrustedCode(int fd, int flags) {
  if (fd < 0) return nullptr;
  // By the descriptor: the file loaded is the file checked, whatever happens
  // to its name meanwhile. The loader hands back any library it already
  // knows by the same name, and descriptor numbers are reused: each load
  // spells the folder in a way no earlier load did ("/" or "/." per bit of
  // a count), so a name never means a second file.
  static std::atomic<uint32_t> loads{0};
  // Relaxed order is enough: the counter only has to give concurrent loads different numbers, and
  // no other data depends on it.
  const uint32_t count = loads.fetch_add(1, std::memory_order_relaxed);
  std::string name = "/proc/self/fd";
  // The lowest bit comes first. Count 5 has bits 0 and 2 set and adds "/.", "/", "/." and then 29
  // times "/". Extra slashes and "." steps do not change the folder, so every spelling leads to
  // the same place.
  for (int bit = 0; bit < 32; ++bit) name += (count >> bit) & 1 ? "/." : "/";
  name += "/" + std::to_string(fd);
  return ::dlopen(name.c_str(), flags);
}

void* Load7ZLibrary(const std::string& path, std::string* why) {
  int fd = OpenTrustedCode(path, why);
  // The reason is already in *why, written by the refused walk.
  if (fd < 0) return nullptr;
  // Local symbols: the plug-in exports hundreds of names (its own VariantClear
  // among them) that must not take the place of another library's.
  void* handle = LoadTrustedCode(fd, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr && why != nullptr) {
    // Read right after the failed load, since a later call to the loader can replace or clear the
    // message.
    const char* error = ::dlerror();
    *why = path + ": " + (error != nullptr ? error : "does not load");
  }
  ::close(fd);  // the loader has mapped it
  return handle;
}

void Free7ZLibrary(void* handle) {
  // Function pointers taken from the library must not be called once it is unloaded.
  if (handle != nullptr) ::dlclose(handle);
}
