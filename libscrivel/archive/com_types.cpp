/*
 * Implements strings and tagged property values on the C heap. A BSTR points at its text, with a
 * 4-byte length stored just before it, so the Sys functions step back to reach that length or the
 * start of the block. The PROPVARIANT functions build on them: the tag alone decides whether the
 * payload is a string to free and duplicate or bits to copy. CPropVariant adds ownership,
 * releasing an old string before a new value is stored and turning failures into VT_ERROR or a
 * thrown C string.
 */
#include "archive/com_types.h"

#include <cstdlib>
#include <cwchar>

namespace {

// Types whose value is plain bits: cleared and copied without freeing.
bool IsPlain(VARTYPE vt) {
  // VT_BSTR (8) is left out because it owns memory. VT_I8 (20) is not listed either, so it goes
  // through VariantClear and VariantCopy, which also treat it as bits.
  return vt == 0 || (vt >= 2 && vt <= 7) || vt == 10 || vt == 11 || (vt >= 16 && vt <= 19) ||
         (vt >= 21 && vt <= 23) || vt == 64;
}

}  // namespace

// The length counts bytes and need not be a whole number of characters: length 3 takes 4 + 3 + 4
// bytes where wchar_t has 4. Null bytes gives zeroed text of that length, not a null result.
BSTR SysAllocStringByteLen(const char* bytes, uint32_t length) {
  // Length prefix, text, then a zero character after it.
  auto* block = static_cast<uint8_t*>(std::malloc(sizeof(uint32_t) + length + sizeof(wchar_t)));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &length, sizeof(uint32_t));
  uint8_t* text = block + sizeof(uint32_t);
  if (bytes != nullptr) {
    std::memcpy(text, bytes, length);
    std::memset(text + length, 0, sizeof(wchar_t));
  } else {
    std::memset(text, 0, length + sizeof(wchar_t));
  }
  // The caller gets the address after the prefix, so only SysFreeString may release it; a plain
  // free would receive an address malloc never returned.
  return reinterpret_cast<BSTR>(text);
}

BSTR SysAllocStringLen(const wchar_t* text, uint32_t length) {
  if (length > (UINT32_MAX - 16) / sizeof(wchar_t)) return nullptr;  // the byte length would wrap
  // The block comes back zeroed, so the terminator is in place already and a null text leaves a
  // string of zero characters to fill in.
  BSTR s = SysAllocStringByteLen(nullptr, length * static_cast<uint32_t>(sizeof(wchar_t)));
  if (s != nullptr && text != nullptr) std::wmemcpy(s, text, length);
  return s;
}

BSTR SysAllocString(const wchar_t* text) {
  if (text == nullptr) return nullptr;
  return SysAllocStringLen(text, static_cast<uint32_t>(std::wcslen(text)));
}

void SysFreeString(BSTR s) {
  if (s != nullptr) std::free(reinterpret_cast<uint8_t*>(s) - sizeof(uint32_t));
}

uint32_t SysStringByteLen(BSTR s) {
  if (s == nullptr) return 0;
  uint32_t length;
  std::memcpy(&length, reinterpret_cast<uint8_t*>(s) - sizeof(uint32_t), sizeof(uint32_t));
  return length;
}

// Whole characters only: 6 bytes count as 1 character where wchar_t has 4 bytes.
uint32_t SysStringLen(BSTR s) { return SysStringByteLen(s) / sizeof(wchar_t); }

HRESULT VariantClear(PROPVARIANT* value) {
  if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
  // Resetting the tag keeps a second clear from freeing the same string again.
  value->vt = VT_EMPTY;
  return S_OK;
}

HRESULT VariantCopy(PROPVARIANT* dest, const PROPVARIANT* src) {
  if (dest->vt == VT_BSTR) SysFreeString(dest->bstrVal);
  if (src->vt != VT_BSTR) {
    std::memcpy(dest, src, sizeof(PROPVARIANT));
    return S_OK;
  }
  dest->vt = VT_BSTR;
  // Copied by byte length, so binary strings keep embedded zeros and a length that is no multiple
  // of the character size. A null source string has length 0 and becomes an allocated empty
  // string.
  dest->bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal), SysStringByteLen(src->bstrVal));
  if (dest->bstrVal == nullptr && src->bstrVal != nullptr) {
    dest->vt = VT_EMPTY;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

int32_t CompareFileTime(const FILETIME* a, const FILETIME* b) {
  if (a->dwHighDateTime != b->dwHighDateTime) return a->dwHighDateTime < b->dwHighDateTime ? -1 : 1;
  if (a->dwLowDateTime != b->dwLowDateTime) return a->dwLowDateTime < b->dwLowDateTime ? -1 : 1;
  return 0;
}

namespace NWindows::NCOM {

HRESULT PropVariant_Clear(PROPVARIANT* value) {
  if (IsPlain(value->vt)) {
    // Wipes the payload too, while VariantClear resets only the tag.
    std::memset(value, 0, sizeof(PROPVARIANT));
    return S_OK;
  }
  return VariantClear(value);
}

BSTR AllocBstrFromAscii(const char* text) {
  if (text == nullptr) return nullptr;
  size_t length = std::strlen(text);
  BSTR s = SysAllocStringLen(nullptr, static_cast<uint32_t>(length));
  if (s == nullptr) return nullptr;
  // Each byte becomes one character, with no UTF-8 decoding. The cast keeps byte 0xE9 as character
  // 0xE9; a signed char would be sign-extended.
  for (size_t i = 0; i < length; ++i) s[i] = static_cast<unsigned char>(text[i]);
  return s;
}

namespace {
// A new string value, or VT_ERROR with E_OUTOFMEMORY when there is none.
HRESULT HoldString(PROPVARIANT* value, BSTR s) {
  // What value held before is overwritten, not freed, so a caller must clear it first, as
  // AllocBstr does.
  if (s == nullptr) {
    value->vt = VT_ERROR;
    value->scode = E_OUTOFMEMORY;
    return E_OUTOFMEMORY;
  }
  value->vt = VT_BSTR;
  value->bstrVal = s;
  return S_OK;
}
}  // namespace

HRESULT PropVarEm_Alloc_Bstr(PROPVARIANT* value, uint32_t length) {
  return HoldString(value, SysAllocStringLen(nullptr, length));
}

// Null text also ends as VT_ERROR, because AllocBstrFromAscii returns null for it.
HRESULT PropVarEm_Set_Str(PROPVARIANT* value, const char* text) { return HoldString(value, AllocBstrFromAscii(text)); }

CPropVariant::CPropVariant(const PROPVARIANT& v) {
  // Copying starts by clearing the old value, so the tag must be valid first; stray bits could
  // look like a string to free.
  Zero();
  InternalCopy(&v);
}

CPropVariant::CPropVariant(const CPropVariant& v) : PROPVARIANT() {
  Zero();
  InternalCopy(&v);
}

CPropVariant::CPropVariant(const wchar_t* text) {
  Zero();
  *this = text;
}

CPropVariant::CPropVariant(const char* bytes) {
  Zero();
  *this = bytes;
}

CPropVariant& CPropVariant::operator=(const CPropVariant& v) {
  // Copying a value onto itself would free the string before reading it.
  if (this != &v) InternalCopy(&v);
  return *this;
}

CPropVariant& CPropVariant::operator=(const PROPVARIANT& v) {
  if (this != &v) InternalCopy(&v);
  return *this;
}

CPropVariant& CPropVariant::operator=(const wchar_t* text) {
  (void)InternalClear();  // a failed clear is recorded as VT_ERROR and overwritten here
  // Null text gives a VT_BSTR with a null pointer, which the Sys functions accept. The text must
  // not lie in the string held here, which is already freed at this point.
  vt = VT_BSTR;
  bstrVal = SysAllocString(text);
  if (bstrVal == nullptr && text != nullptr) throw "out of memory";
  return *this;
}

CPropVariant& CPropVariant::AssignCounted(const wchar_t* chars, uint32_t length) {
  (void)InternalClear();  // as above
  vt = VT_BSTR;
  // Null chars gives an empty string whatever the length says, so a null result means that memory
  // ran out or the length was too large.
  bstrVal = SysAllocStringLen(chars, chars != nullptr ? length : 0);
  if (bstrVal == nullptr) throw "out of memory";
  return *this;
}

CPropVariant& CPropVariant::operator=(const char* bytes) {
  (void)InternalClear();  // as above
  vt = VT_BSTR;
  bstrVal = AllocBstrFromAscii(bytes);
  if (bstrVal == nullptr && bytes != nullptr) throw "out of memory";
  return *this;
}

void CPropVariant::Retype(VARTYPE type) {
  // With the same tag the old value is a number of the same kind, and storing over it loses
  // nothing that needs freeing.
  if (vt != type) {
    (void)InternalClear();  // the new number replaces whatever was there
    vt = type;
  }
}

HRESULT CPropVariant::Clear() { return vt == VT_EMPTY ? S_OK : PropVariant_Clear(this); }

HRESULT CPropVariant::InternalClear() {
  HRESULT hr = Clear();
  if (hr != S_OK) {
    vt = VT_ERROR;
    scode = hr;
  }
  return hr;
}

void CPropVariant::InternalCopy(const PROPVARIANT* src) {
  HRESULT hr = Copy(src);
  if (hr != S_OK) {
    if (hr == E_OUTOFMEMORY) throw "out of memory";
    vt = VT_ERROR;
    scode = hr;
  }
}

HRESULT CPropVariant::Copy(const PROPVARIANT* src) {
  if (IsPlain(src->vt)) {
    HRESULT hr = Clear();
    if (hr != S_OK) return hr;
    std::memcpy(static_cast<PROPVARIANT*>(this), src, sizeof(PROPVARIANT));
    return S_OK;
  }
  return VariantCopy(this, src);
}

HRESULT CPropVariant::Attach(PROPVARIANT* src) {
  HRESULT hr = Clear();
  if (hr != S_OK) return hr;
  std::memcpy(static_cast<PROPVARIANT*>(this), src, sizeof(PROPVARIANT));
  // Ownership moves with the bits: emptying the source tag keeps two values from freeing one
  // string.
  src->vt = VT_EMPTY;
  return S_OK;
}

HRESULT CPropVariant::Detach(PROPVARIANT* dest) {
  if (dest->vt != VT_EMPTY) {
    HRESULT hr = PropVariant_Clear(dest);
    if (hr != S_OK) return hr;
  }
  std::memcpy(dest, static_cast<PROPVARIANT*>(this), sizeof(PROPVARIANT));
  vt = VT_EMPTY;
  return S_OK;
}

void CPropVariant::AllocBstr(uint32_t length) {
  (void)InternalClear();  // replaced by the new string
  if (PropVarEm_Alloc_Bstr(this, length) != S_OK) throw "out of memory";
}

namespace {
template <typename T>
int Order(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}
}  // namespace

// Different types are ordered by tag alone: a VT_I2 (2) holding 900 sorts before a VT_I4 (3)
// holding 1. With equal tags, types that have no case below, strings among them, compare as equal.
int CPropVariant::Compare(const CPropVariant& other) const {
  if (vt != other.vt) return Order(vt, other.vt);
  switch (vt) {
    case VT_I2: return Order(iVal, other.iVal);
    case VT_I4: return Order(lVal, other.lVal);
    case VT_I8: return Order(hVal, other.hVal);
    case VT_UI1: return Order(bVal, other.bVal);
    case VT_UI2: return Order(uiVal, other.uiVal);
    case VT_UI4: return Order(ulVal, other.ulVal);
    case VT_UI8: return Order(uhVal, other.uhVal);
    // Any nonzero value is true, so -1 and 1 compare equal.
    case VT_BOOL: return Order(boolVal == 0 ? 0 : 1, other.boolVal == 0 ? 0 : 1);
    case VT_FILETIME: return CompareFileTime(&filetime, &other.filetime);
    default: return 0;
  }
}

}  // namespace NWindows::NCOM
