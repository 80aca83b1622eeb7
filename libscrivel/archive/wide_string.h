// Conversions between the wrapper's wide strings and byte strings.
#pragma once

#include <string>

// Each byte widened by the character-classification facet of the library-wide
// locale, else of the process's LC_CTYPE locale, else "C".
std::wstring WidenString(const std::string& text);
// Each character's low 8 bits, in the "C" locale.
std::string NarrowString(const std::wstring& text);
// The library-wide locale name (not copied; the caller keeps it alive); null
// until set. Set, if at all, before any wrapper is used.
const char* GetLib7ZipLocale();
const char* SetLib7ZipLocale(const char* name);

namespace scrivel {
// UTF-32 to UTF-8; code points that have no UTF-8 form become U+FFFD.
std::string WideToUtf8(const std::wstring& text);
}  // namespace scrivel
