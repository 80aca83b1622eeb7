// A stand-in 7-Zip plug-in whose format and method tables hold the edge cases
// the wrapper must read: built once per FAKE_* variant.
//   FAKE_EMPTY   0 methods, 0 formats
//   FAKE_SINGLE  GetHandlerProperty only (one format), whatever the count says
//   FAKE_TABLE   extensions with a double blank, multi-signatures, a short
//                one, a class id of the wrong type, methods with gaps
//   FAKE_NO_METHOD_PROPERTY  no GetMethodProperty: not a plug-in
// It opens nothing: CreateObject always fails.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "archive/com_types.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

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

HRESULT SetText(PROPVARIANT* v, const wchar_t* text) {
  return SetBytes(v, std::string(reinterpret_cast<const char*>(text), std::wcslen(text) * sizeof(wchar_t)));
}

[[maybe_unused]] HRESULT SetUInt(PROPVARIANT* v, VARTYPE type, uint64_t value) {
  v->vt = type;
  v->uhVal = value;
  return S_OK;
}

std::string ClassId(uint8_t n) { return std::string(15, '\x11') + static_cast<char>(n); }

struct Format {
  const wchar_t* name;
  const wchar_t* exts;
  const char* signature;  // null: none
  std::string multi;      // empty: none
  bool class_id_is_number;
  bool offset_is_ui8;
};

const Format kFormats[] = {
    {L"Zipish", L"zip jar  xpi", "XX", std::string("\x02PK\x03" "abc", 7), false, true},
    {L"Short", L"sho", nullptr, std::string("\x05" "ab", 3), false, false},
    {L"NoClass", L"nc", "NC", "", true, false},
    {L"Plain", L"pln", "sig", "", false, false},
};

HRESULT FormatProperty(uint32_t index, PROPID id, PROPVARIANT* v) {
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
EXPORT HRESULT GetHandlerProperty(PROPID id, PROPVARIANT* v) { return FormatProperty(0, id, v); }
#else
EXPORT HRESULT GetHandlerProperty2(uint32_t index, PROPID id, PROPVARIANT* v) { return FormatProperty(index, id, v); }
#endif

EXPORT HRESULT CreateObject(const GUID*, const GUID*, void** out) {
  *out = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}
