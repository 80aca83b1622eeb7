#include "archive/dll_handler.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdlib>

using NWindows::NCOM::CPropVariant;

namespace {

// Format and method property ids read from the plug-in.
enum : PROPID {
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
  if (f->GetHandlerProperty2 != nullptr) return f->GetHandlerProperty2(index, id, &value);
  return f->GetHandlerProperty(id, &value);
}

HRESULT ReadBoolProp(const _union_7zip_functions* f, uint32_t index, PROPID id, bool& out) {
  CPropVariant value;
  HRESULT hr = ReadProp(f, index, id, value);
  if (hr != S_OK) return hr;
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
  if (!BytesOf(value, bytes) || bytes.size() < sizeof(GUID)) return false;
  std::memcpy(&out, bytes.data(), sizeof(GUID));
  return true;
}

HRESULT GetCoderClass(const _union_7zip_functions* f, uint32_t index, PROPID id, GUID& out, bool& assigned) {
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
  if (ReadStringProp(f, index, kFormatName, name) != S_OK) return nullptr;
  if (ReadProp(f, index, kFormatClassId, class_id) != S_OK || !GuidOf(class_id, cls)) return nullptr;
  if (ReadStringProp(f, index, kFormatExtensions, exts) != S_OK) return nullptr;
  if (ReadStringProp(f, index, kFormatAddExtensions, add_exts) != S_OK) return nullptr;
  auto* info = new C7ZipFormatInfo;
  (void)ReadBoolProp(f, index, kFormatUpdate, info->m_UpdateEnabled);  // unreadable: no update
  if (info->m_UpdateEnabled) (void)ReadBoolProp(f, index, kFormatKeepName, info->m_KeepName);  // likewise
  CPropVariant sig;
  if (ReadProp(f, index, kFormatSignature, sig) == S_OK && BytesOf(sig, info->m_Signature) &&
      !info->m_Signature.empty()) {
    info->Signatures.push_back(info->m_Signature);
  }
  CPropVariant multi;
  if (ReadProp(f, index, kFormatMultiSignature, multi) == S_OK && BytesOf(multi, info->m_MultiSignature)) {
    info->Signatures.clear();
    ParseMultiSignature(info->m_MultiSignature, info->Signatures);
  }
  CPropVariant offset;
  if (ReadProp(f, index, kFormatSignatureOffset, offset) == S_OK && offset.vt == VT_UI4) {
    info->m_SignatureOffset = offset.ulVal;
  }
  info->m_Name = name;
  info->m_ClassID = cls;
  SplitString(exts, info->Exts);
  SplitString(add_exts, info->AddExts);
  info->FormatIndex = index;
  return info;
}

bool OwnedAndClosed(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

void C7ZipObjectPtrArray::clear() {
  if (auto_release_) {
    for (C7ZipObject* o : *this) delete o;
  }
  std::vector<C7ZipObject*>::clear();
}

void SplitString(const std::wstring& text, std::vector<std::wstring>& parts) {
  parts.clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(L' ', start);
    if (end == std::wstring::npos) end = text.size();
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
    if (left < n) break;
    signatures.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos), data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    left -= n;
  }
}

bool LoadFormats(_union_7zip_functions* f, C7ZipObjectPtrArray& formats) {
  if (f->GetHandlerProperty == nullptr && f->GetHandlerProperty2 == nullptr) return false;
  uint32_t count = 1;
  if (f->GetNumberOfFormats != nullptr && f->GetNumberOfFormats(&count) != S_OK) return false;
  if (f->GetHandlerProperty2 == nullptr) count = 1;
  for (uint32_t i = 0; i < count; ++i) {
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
    if (GetCoderClass(f, i, kMethodEncoder, encoder, has_encoder) != S_OK) continue;
    if (GetCoderClass(f, i, kMethodDecoder, decoder, has_decoder) != S_OK) continue;
    auto* info = new C7ZipCodecInfo;
    info->Encoder = encoder;
    info->EncoderAssigned = has_encoder;
    info->Decoder = decoder;
    info->DecoderAssigned = has_decoder;
    info->CodecIndex = i;
    info->Functions = f;
    codecs.push_back(info);
  }
  return true;
}

C7ZipDllHandler::C7ZipDllHandler(C7ZipLibrary* library, void* handle) : library_(library), handle_(handle) {
  auto look = [this](const char* name, auto& fn) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle_, name));
  };
  look("GetMethodProperty", functions_.GetMethodProperty);
  look("GetNumberOfMethods", functions_.GetNumberOfMethods);
  look("GetNumberOfFormats", functions_.GetNumberOfFormats);
  look("GetHandlerProperty", functions_.GetHandlerProperty);
  look("GetHandlerProperty2", functions_.GetHandlerProperty2);
  look("CreateObject", functions_.CreateObject);
  if (functions_.GetMethodProperty == nullptr || functions_.GetNumberOfMethods == nullptr ||
      functions_.CreateObject == nullptr) {
    return;
  }
  bool codecs = LoadCodecs(&functions_, codecs_);
  bool formats = LoadFormats(&functions_, formats_);
  initialized_ = codecs || formats;
}

void C7ZipDllHandler::Deinitialize() {
  if (handle_ != nullptr) Free7ZLibrary(handle_);
  handle_ = nullptr;
  codecs_.clear();
  formats_.clear();
  initialized_ = false;
}

bool C7ZipDllHandler::GetSupportedExts(std::vector<std::wstring>& exts) {
  if (!initialized_) return false;
  for (C7ZipObject* o : formats_) {
    for (const auto& ext : dynamic_cast<C7ZipFormatInfo*>(o)->Exts) exts.push_back(ext);
  }
  return true;
}

C7ZipCompressCodecsInfo::C7ZipCompressCodecsInfo(const C7ZipLibrary* library) {
  for (C7ZipObject* h : library->GetHandlers()) {
    for (C7ZipObject* c : dynamic_cast<C7ZipDllHandler*>(h)->GetCodecInfoArray()) methods_.push_back(c);
  }
}

HRESULT C7ZipCompressCodecsInfo::QueryInterface(const GUID& iid, void** out) {
  if (iid == IID_IUnknown || iid == IID_ICompressCodecsInfo) {
    *out = static_cast<ICompressCodecsInfo*>(this);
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
  if (id == kMethodEncoderAssigned || id == kMethodDecoderAssigned) {
    CPropVariant answer(id == kMethodEncoderAssigned ? codec->EncoderAssigned : codec->DecoderAssigned);
    return answer.Detach(value);
  }
  return codec->Functions->GetMethodProperty(codec->CodecIndex, id, value);
}

HRESULT C7ZipCompressCodecsInfo::CreateDecoder(uint32_t index, const GUID* iid, void** coder) {
  if (index >= methods_.size()) return E_FAIL;
  auto* codec = dynamic_cast<C7ZipCodecInfo*>(methods_[index]);
  if (!codec->DecoderAssigned) return S_OK;
  return codec->Functions->CreateObject(&codec->Decoder, iid, coder);
}

HRESULT C7ZipCompressCodecsInfo::CreateEncoder(uint32_t index, const GUID* iid, void** coder) {
  if (index >= methods_.size()) return E_FAIL;
  auto* codec = dynamic_cast<C7ZipCodecInfo*>(methods_[index]);
  if (!codec->EncoderAssigned) return S_OK;
  return codec->Functions->CreateObject(&codec->Encoder, iid, coder);
}

bool IsTrustedPluginPath(const std::string& given) {
  if (given.empty() || given[0] != '/') return false;
  // The file a link leads to, and the folders above that file.
  char resolved[PATH_MAX];
  if (::realpath(given.c_str(), resolved) == nullptr) return false;
  std::string path = resolved;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !OwnedAndClosed(st)) return false;
  // Every folder above it, up to the root.
  std::string folder = path;
  while (folder.size() > 1) {
    size_t slash = folder.rfind('/');
    folder = slash == 0 ? "/" : folder.substr(0, slash);
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !OwnedAndClosed(st)) return false;
  }
  return true;
}

void* Load7ZLibrary(const std::string& path) {
  if (!IsTrustedPluginPath(path)) return nullptr;
  // Local symbols: the plug-in exports hundreds of names (its own VariantClear
  // among them) that must not take the place of another library's.
  return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void Free7ZLibrary(void* handle) {
  if (handle != nullptr) ::dlclose(handle);
}
