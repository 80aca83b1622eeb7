// COM-style values that cross the boundary to the 7-Zip plug-in: result codes,
// interface ids, length-prefixed wide strings and tagged property values. Their
// layout and allocation (C heap) are the plug-in's, because each side frees
// what the other allocated. These symbols stay hidden: the plug-in calls its
// own copies of the same functions.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

using HRESULT = int32_t;
using PROPID = uint32_t;
using VARTYPE = uint16_t;
using BSTR = wchar_t*;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
constexpr HRESULT E_NEEDPASSWORD = static_cast<HRESULT>(0x80040001);

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_FILETIME = 64,
};

struct PROPVARIANT {
  VARTYPE vt;
  uint16_t wReserved1;
  uint16_t wReserved2;
  uint16_t wReserved3;
  union {
    int8_t cVal;
    uint8_t bVal;
    int16_t iVal;
    uint16_t uiVal;
    int32_t lVal;
    uint32_t ulVal;
    int64_t hVal;
    uint64_t uhVal;
    int16_t boolVal;
    HRESULT scode;
    FILETIME filetime;
    BSTR bstrVal;
  };
};
static_assert(sizeof(PROPVARIANT) == 16);

BSTR SysAllocString(const wchar_t* text);
BSTR SysAllocStringLen(const wchar_t* text, uint32_t length);
BSTR SysAllocStringByteLen(const char* bytes, uint32_t length);
void SysFreeString(BSTR s);
uint32_t SysStringByteLen(BSTR s);
uint32_t SysStringLen(BSTR s);

HRESULT VariantClear(PROPVARIANT* value);
HRESULT VariantCopy(PROPVARIANT* dest, const PROPVARIANT* src);
int32_t CompareFileTime(const FILETIME* a, const FILETIME* b);

namespace NWindows::NCOM {

HRESULT PropVariant_Clear(PROPVARIANT* value);
BSTR AllocBstrFromAscii(const char* text);
HRESULT PropVarEm_Alloc_Bstr(PROPVARIANT* value, uint32_t length);
HRESULT PropVarEm_Set_Str(PROPVARIANT* value, const char* text);

// Counted wide strings, as the plug-in's own code passes them around: the
// characters need no terminator.
struct UString {
  const wchar_t* chars = nullptr;
  uint32_t length = 0;
};
struct UString2 {
  const wchar_t* chars = nullptr;
  uint32_t length = 0;
};

// A property value that owns what it holds. Building a string value when memory
// is short throws the C string "out of memory".
class CPropVariant : public PROPVARIANT {
 public:
  CPropVariant() { Zero(); }
  ~CPropVariant() { (void)Clear(); }  // a failed clear leaves nothing to free
  CPropVariant(const PROPVARIANT& v);
  CPropVariant(const CPropVariant& v);
  CPropVariant(const wchar_t* text);
  CPropVariant(const std::wstring& text) : CPropVariant(text.c_str()) {}
  CPropVariant(const char* bytes);
  CPropVariant(const UString& text) {
    Zero();
    *this = text;
  }
  CPropVariant(const UString2& text) {
    Zero();
    *this = text;
  }
  // Numbers: as the matching assignment on an empty value.
  template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T> || std::is_same_v<T, FILETIME>>>
  CPropVariant(T v) {
    Zero();
    *this = v;
  }

  CPropVariant& operator=(const CPropVariant& v);
  CPropVariant& operator=(const PROPVARIANT& v);
  CPropVariant& operator=(const wchar_t* text);
  CPropVariant& operator=(const std::wstring& text) { return *this = text.c_str(); }
  CPropVariant& operator=(const char* bytes);
  CPropVariant& operator=(const UString& text) { return AssignCounted(text.chars, text.length); }
  CPropVariant& operator=(const UString2& text) { return AssignCounted(text.chars, text.length); }
  CPropVariant& operator=(bool v) { return Set(VT_BOOL, [v](PROPVARIANT& p) { p.boolVal = v ? -1 : 0; }); }
  CPropVariant& operator=(uint8_t v) { return Set(VT_UI1, [v](PROPVARIANT& p) { p.bVal = v; }); }
  CPropVariant& operator=(int32_t v) { return Set(VT_I4, [v](PROPVARIANT& p) { p.lVal = v; }); }
  CPropVariant& operator=(uint32_t v) { return Set(VT_UI4, [v](PROPVARIANT& p) { p.ulVal = v; }); }
  CPropVariant& operator=(uint64_t v) { return Set(VT_UI8, [v](PROPVARIANT& p) { p.uhVal = v; }); }
  CPropVariant& operator=(int64_t v) { return Set(VT_I8, [v](PROPVARIANT& p) { p.hVal = v; }); }
  CPropVariant& operator=(const FILETIME& v) { return Set(VT_FILETIME, [v](PROPVARIANT& p) { p.filetime = v; }); }

  HRESULT Clear();
  HRESULT Copy(const PROPVARIANT* src);
  HRESULT Attach(PROPVARIANT* src);
  HRESULT Detach(PROPVARIANT* dest);
  void AllocBstr(uint32_t length);
  int Compare(const CPropVariant& other) const;

 private:
  void Zero() { std::memset(static_cast<PROPVARIANT*>(this), 0, sizeof(PROPVARIANT)); }
  HRESULT InternalClear();
  CPropVariant& AssignCounted(const wchar_t* chars, uint32_t length);
  void InternalCopy(const PROPVARIANT* src);
  // Clears a prior value of another type before a number is stored.
  void Retype(VARTYPE type);
  template <typename Store>
  CPropVariant& Set(VARTYPE type, Store store) {
    Retype(type);
    store(*this);
    return *this;
  }
};

}  // namespace NWindows::NCOM
