/*
 * Presents a 7-Zip plug-in handler as an archive object with one member object per item, and turns
 * the handler's COM variants into plain C++ values. Create7ZipArchive builds the archive object
 * and fills its member list; a member answers property requests by passing its own index to the
 * handler. The typed getters share one path: a table gives the property id, the handler fills a
 * variant, and the value is stored only if its type fits. Extraction runs the handler with a
 * callback that supplies the output stream and a password and keeps the result reported for the
 * member.
 */
#include "archive/archive_impl.h"

using NWindows::NCOM::CPropVariant;
using lib7zip::PropertyIndexEnum;

// Stands in for a member's path when the handler gives no string for it.
const wchar_t* const kEmptyFileAlias = L"[Content]";

namespace {

enum class Kind { kUInt64, kFileTime, kBool, kString };

// Pairs the id handed to the handler with the one getter family that may ask for it.
struct PropertyDef {
  PROPID id;
  Kind kind;
};

// Indexed by lib7zip::PropertyIndexEnum.
constexpr PropertyDef kProperties[] = {
    {8, Kind::kUInt64},  {9, Kind::kUInt64},  {10, Kind::kFileTime}, {11, Kind::kFileTime}, {12, Kind::kFileTime},
    {13, Kind::kBool},   {15, Kind::kBool},   {25, Kind::kString},   {26, Kind::kString},   {28, Kind::kString},
    {44, Kind::kUInt64}, {45, Kind::kUInt64}, {46, Kind::kUInt64},   {47, Kind::kString},   {51, Kind::kString},
    {56, Kind::kUInt64}, {57, Kind::kUInt64}, {58, Kind::kUInt64},   {59, Kind::kString},   {3, Kind::kString},
    {6, Kind::kBool},    {7, Kind::kUInt64},
};
// This checks only the number of rows. Their order must follow the enum by hand, because Def uses
// the enum value as the position.
static_assert(std::size(kProperties) == lib7zip::PROP_INDEX_END);

// The range is tested before the table is indexed, so a value cast from outside the enum gives
// nullptr. So does a known property asked for through the wrong getter, such as a string property
// through GetUInt64.
const PropertyDef* Def(PropertyIndexEnum index, Kind kind) {
  if (index < 0 || index >= lib7zip::PROP_INDEX_END || kProperties[index].kind != kind) return nullptr;
  return &kProperties[index];
}

uint64_t ConvertPropVariantToUInt64(const PROPVARIANT& v) {
  switch (v.vt) {
    case VT_UI1: return v.bVal;
    case VT_UI2: return v.uiVal;
    case VT_UI4: return v.ulVal;
    case VT_UI8: return v.uhVal;
    default: return 0;
  }
}

// A member property (index given) or an archive property.
HRESULT Read(IInArchive* handler, const uint32_t* member, PROPID id, CPropVariant& value) {
  return member != nullptr ? handler->GetProperty(*member, id, &value) : handler->GetArchiveProperty(id, &value);
}

// The conditions run left to right: def must be known non-null before def->id is read, and the
// variant's type is looked at only after the handler returned S_OK. On false, out keeps what the
// caller put there; the other three getters follow the same pattern.
bool GetUInt64(IInArchive* h, const uint32_t* member, PropertyIndexEnum index, uint64_t& out) {
  const PropertyDef* def = Def(index, Kind::kUInt64);
  CPropVariant v;
  if (def == nullptr || Read(h, member, def->id, v) != S_OK || (v.vt != VT_UI8 && v.vt != VT_UI4)) return false;
  out = ConvertPropVariantToUInt64(v);
  return true;
}

bool GetBool(IInArchive* h, const uint32_t* member, PropertyIndexEnum index, bool& out) {
  const PropertyDef* def = Def(index, Kind::kBool);
  CPropVariant v;
  if (def == nullptr || Read(h, member, def->id, v) != S_OK || v.vt != VT_BOOL) return false;
  out = (v.boolVal & 0xFF) != 0;
  return true;
}

bool GetString(IInArchive* h, const uint32_t* member, PropertyIndexEnum index, std::wstring& out) {
  const PropertyDef* def = Def(index, Kind::kString);
  CPropVariant v;
  if (def == nullptr || Read(h, member, def->id, v) != S_OK || v.vt != VT_BSTR) return false;
  // The length comes from the BSTR itself, so embedded null characters survive. A null BSTR is by
  // convention an empty string and counts as success.
  out = v.bstrVal != nullptr ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : std::wstring();
  return true;
}

bool GetFileTime(IInArchive* h, const uint32_t* member, PropertyIndexEnum index, uint64_t& out) {
  const PropertyDef* def = Def(index, Kind::kFileTime);
  CPropVariant v;
  if (def == nullptr || Read(h, member, def->id, v) != S_OK || v.vt != VT_FILETIME) return false;
  // The high half is widened to 64 bits before the shift; shifting the 32-bit value by 32 would be
  // undefined. High 1 and low 5 give 4294967301.
  out = (uint64_t{v.filetime.dwHighDateTime} << 32) | v.filetime.dwLowDateTime;
  return true;
}

// Gives a plain C7ZipOutStream the reference-counted COM face the handler expects. The stream is
// borrowed: it is not deleted here and must outlive the wrapper.
class C7ZipOutStreamWrap : public IOutStream {
 public:
  explicit C7ZipOutStreamWrap(C7ZipOutStream* stream) : stream_(stream) {}
  virtual ~C7ZipOutStreamWrap() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IOutStream || iid == IID_ISequentialOutStream) {
      *out = static_cast<IOutStream*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  C7ZIP_REFCOUNT
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override {
    // The stream's int result is passed on as the HRESULT, so its 0 is S_OK.
    return stream_->Write(data, size, processed);
  }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) override {
    return stream_->Seek(offset, origin, position);
  }
  HRESULT SetSize(uint64_t size) override { return stream_->SetSize(size); }

 private:
  C7ZipOutStream* stream_;
};

// One extraction. Records the plug-in's verdict on the member, which the
// caller must see: bytes of a damaged member are not the member.
class CArchiveExtractCallback : public IArchiveExtractCallback, public ICryptoGetTextPassword {
 public:
  CArchiveExtractCallback(C7ZipOutStream* stream, const C7ZipArchive* archive, const C7ZipArchiveItem* item)
      : stream_(stream), archive_(archive), item_(item) {}
  virtual ~CArchiveExtractCallback() = default;

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    // Each of the two bases has its own interface pointer, hence the separate casts. IUnknown is
    // answered through the same base each time, which keeps the object's COM identity stable.
    if (iid == IID_IUnknown || iid == IID_IArchiveExtractCallback) {
      *out = static_cast<IArchiveExtractCallback*>(this);
    } else if (iid == IID_ICryptoGetTextPassword) {
      *out = static_cast<ICryptoGetTextPassword*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  C7ZIP_REFCOUNT
  HRESULT SetTotal(uint64_t) override { return S_OK; }
  HRESULT SetCompleted(const uint64_t*) override { return S_OK; }
  HRESULT GetStream(uint32_t, ISequentialOutStream** out, int32_t ask_mode) override {
    *out = nullptr;
    // Any mode but extraction gets a null stream with S_OK, so nothing is written for that
    // request.
    if (ask_mode != kExtractModeExtract) return S_OK;
    ComPtr<C7ZipOutStreamWrap> wrap(new C7ZipOutStreamWrap(stream_));
    kept_ = wrap;
    // This reference belongs to the handler, which releases it when done; kept_ holds another one
    // until the result arrives.
    wrap->AddRef();
    *out = wrap.get();
    return S_OK;
  }
  HRESULT PrepareOperation(int32_t) override { return S_OK; }
  HRESULT SetOperationResult(int32_t result) override {
    kept_.Reset();
    // Recording that a result came at all keeps a handler that returns without reporting from
    // passing as a success.
    reported_ = true;
    result_ = result;
    return S_OK;
  }
  HRESULT CryptoGetTextPassword(BSTR* password) override {
    // The member's own password wins over the archive's, and with neither the handler gets an
    // empty string. Both count as set only when not empty, so giving a member an empty password
    // falls back to the archive's.
    std::wstring text = item_->IsPasswordSet()      ? item_->GetArchiveItemPassword()
                        : archive_->IsPasswordSet() ? archive_->GetArchivePassword()
                                                    : std::wstring();
    *password = SysAllocString(text.c_str());
    return *password != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  bool MemberIntact() const { return reported_ && result_ == kOperationOk; }

 private:
  ComPtr<C7ZipOutStreamWrap> kept_;
  C7ZipOutStream* stream_;
  const C7ZipArchive* archive_;
  const C7ZipArchiveItem* item_;
  bool reported_ = false;
  int32_t result_ = -1;
};

}  // namespace

HRESULT IsArchiveItemFolder(IInArchive* h, uint32_t index, bool& out) { return IsArchiveItemProp(h, index, kpidIsDir, out); }

HRESULT IsArchiveItemAnti(IInArchive* h, uint32_t index, bool& out) { return IsArchiveItemProp(h, index, kpidIsAnti, out); }

HRESULT GetArchiveItemPath(IInArchive* h, uint32_t index, const std::wstring& default_name, std::wstring& path) {
  HRESULT hr = GetArchiveItemPath(h, index, path);
  // Returns here both on failure and when the member has a path of its own; only an S_OK with an
  // empty path goes on to the default name.
  if (hr != S_OK || !path.empty()) return hr;
  path = default_name;
  CPropVariant ext;
  hr = h->GetProperty(index, kpidExtension, &ext);
  if (hr != S_OK) return hr;
  if (ext.vt == VT_EMPTY) return S_OK;
  if (ext.vt != VT_BSTR) return E_FAIL;
  // Default name "data" with extension "txt" gives "data.txt". An empty variant has already
  // returned plain "data", while a null string still gets the dot and gives "data.".
  path += L'.';
  if (ext.bstrVal != nullptr) path.append(ext.bstrVal, SysStringLen(ext.bstrVal));
  return S_OK;
}

HRESULT GetArchiveItemFileTime(IInArchive*, uint32_t, const FILETIME& default_time, FILETIME& time) {
  time = default_time;
  return S_OK;
}

void NormalizeDirPathPrefix(std::wstring& path) {
  // An empty prefix stays empty, since adding the slash would turn a relative path into the root.
  if (!path.empty() && path.back() != L'/') path += L'/';
}

bool Create7ZipArchiveItem(C7ZipArchive*, IInArchive* handler, uint32_t index, C7ZipArchiveItem** item) {
  *item = new C7ZipArchiveItemImpl(handler, index);
  return true;
}

HRESULT IsArchiveItemProp(IInArchive* h, uint32_t index, PROPID id, bool& out) {
  CPropVariant v;
  HRESULT hr = h->GetProperty(index, id, &v);
  if (hr != S_OK) return hr;
  // Handlers may leave a flag out when it does not apply, so an empty variant is a valid false
  // here, unlike in GetBool, where it is a failure.
  if (v.vt == VT_EMPTY) {
    out = false;
    return S_OK;
  }
  if (v.vt != VT_BOOL) return E_FAIL;
  out = v.boolVal != 0;
  return S_OK;
}


std::wstring C7ZipArchiveItemImpl::GetFullPath() const {
  std::wstring path;
  // The alias replaces only a path that could not be read as a string. A path that is present but
  // empty is returned empty.
  return GetStringProperty(lib7zip::kFullPath, path) ? path : std::wstring(kEmptyFileAlias);
}

// A size of 0 can mean an empty member or one whose size is not known; callers that must tell them
// apart use GetUInt64Property.
uint64_t C7ZipArchiveItemImpl::GetSize() const {
  uint64_t size = 0;
  return GetUInt64Property(lib7zip::kSize, size) ? size : 0;
}

bool C7ZipArchiveItemImpl::IsDir() const {
  bool dir = false;
  return IsArchiveItemProp(handler_.get(), index_, kpidIsDir, dir) == S_OK && dir;
}

bool C7ZipArchiveItemImpl::IsEncrypted() const {
  bool encrypted = false;
  return GetBoolProperty(lib7zip::kEncrypted, encrypted) && encrypted;
}

bool C7ZipArchiveItemImpl::GetUInt64Property(PropertyIndexEnum index, uint64_t& value) const {
  return GetUInt64(handler_.get(), &index_, index, value);
}

bool C7ZipArchiveItemImpl::GetBoolProperty(PropertyIndexEnum index, bool& value) const {
  // The directory flag bypasses GetBool so that a handler leaving it empty yields false with
  // success, in agreement with IsDir.
  if (index == lib7zip::kIsDirectory) {
    bool dir = false;
    if (IsArchiveItemProp(handler_.get(), index_, kpidIsDir, dir) != S_OK) return false;
    value = dir;
    return true;
  }
  return GetBool(handler_.get(), &index_, index, value);
}

bool C7ZipArchiveItemImpl::GetStringProperty(PropertyIndexEnum index, std::wstring& value) const {
  return GetString(handler_.get(), &index_, index, value);
}

bool C7ZipArchiveItemImpl::GetFileTimeProperty(PropertyIndexEnum index, uint64_t& value) const {
  return GetFileTime(handler_.get(), &index_, index, value);
}

// Takes references on the enclosing handlers as well, so they last as long as this object does.
C7ZipArchiveImpl::C7ZipArchiveImpl(IInArchive* handler, const std::vector<IInArchive*>& outer) : handler_(handler) {
  for (IInArchive* h : outer) outer_.emplace_back(h);
}

// Must run once before members are asked for. Items are appended in handler order, so a position
// in items_ is also the member's archive index.
bool C7ZipArchiveImpl::Initialize() {
  uint32_t count = 0;
  if (handler_->GetNumberOfItems(&count) != S_OK) return false;
  for (uint32_t i = 0; i < count; ++i) {
    C7ZipArchiveItem* item = nullptr;
    (void)Create7ZipArchiveItem(this, handler_.get(), i, &item);  // always true
    items_.push_back(item);
  }
  return true;
}

bool C7ZipArchiveImpl::GetItemCount(uint32_t* count) {
  *count = static_cast<uint32_t>(items_.size());
  return true;
}

bool C7ZipArchiveImpl::GetItemInfo(uint32_t index, C7ZipArchiveItem** item) {
  if (index >= items_.size()) {
    *item = nullptr;
    return false;
  }
  *item = dynamic_cast<C7ZipArchiveItem*>(items_[index]);
  return true;
}

bool C7ZipArchiveImpl::Extract(uint32_t index, C7ZipOutStream* stream) {
  C7ZipArchiveItem* item = nullptr;
  // GetItemInfo has to come first, as it fills the item the second operand uses.
  return GetItemInfo(index, &item) && Extract(item, stream);
}

bool C7ZipArchiveImpl::Extract(uint32_t index, C7ZipOutStream* stream, const std::wstring& password) {
  C7ZipArchiveItem* item = nullptr;
  if (!GetItemInfo(index, &item)) return false;
  // The password stays on the member afterwards, so a later extraction without one uses it again.
  item->SetArchiveItemPassword(password);
  return Extract(item, stream);
}

// The item must not be null. The handler is given a list of one index, with 0 as the test flag, to
// ask for real extraction.
bool C7ZipArchiveImpl::Extract(const C7ZipArchiveItem* item, C7ZipOutStream* stream) {
  ComPtr<CArchiveExtractCallback> callback(new CArchiveExtractCallback(stream, this, item));
  uint32_t index = item->GetArchiveIndex();
  HRESULT hr = handler_->Extract(&index, 1, 0, callback.get());
  // Both tests are needed: S_OK speaks for the call as a whole, while damage to the member arrives
  // through the callback.
  return hr == S_OK && callback->MemberIntact();
}

void C7ZipArchiveImpl::Close() { (void)handler_->Close(); }  // nothing to do about a failed close

bool C7ZipArchiveImpl::GetUInt64Property(PropertyIndexEnum index, uint64_t& value) {
  // The null member pointer makes Read ask for a property of the archive instead of an item; the
  // getters below do the same.
  return GetUInt64(handler_.get(), nullptr, index, value);
}

bool C7ZipArchiveImpl::GetBoolProperty(PropertyIndexEnum index, bool& value) {
  // Being a directory is a question about a member, so the archive refuses it without asking the
  // handler.
  return index != lib7zip::kIsDirectory && GetBool(handler_.get(), nullptr, index, value);
}

bool C7ZipArchiveImpl::GetStringProperty(PropertyIndexEnum index, std::wstring& value) {
  return GetString(handler_.get(), nullptr, index, value);
}

bool C7ZipArchiveImpl::GetFileTimeProperty(PropertyIndexEnum index, uint64_t& value) {
  return GetFileTime(handler_.get(), nullptr, index, value);
}

bool Create7ZipArchive(const std::vector<IInArchive*>& outer, IInArchive* handler, C7ZipArchive** archive) {
  auto* impl = new C7ZipArchiveImpl(handler, outer);
  if (!impl->Initialize()) {
    // A half-built archive never reaches the caller, who gets null and false. On success the
    // caller owns the object and deletes it, as C7ZipParser::Close does.
    delete impl;
    *archive = nullptr;
    return false;
  }
  *archive = impl;
  return true;
}
