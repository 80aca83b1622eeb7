/*
 * Converts between byte strings and wide strings, one element at a time. Widening goes through the
 * locale picked by ChosenLocale, while narrowing and the UTF-8 output use no locale.
 */
#include "archive/wide_string.h"

#include <clocale>
#include <locale>
#include <stdexcept>

#include "util.h"

namespace {

const char* g_locale_name = nullptr;

std::locale ChosenLocale() {
  std::string name;
  if (g_locale_name != nullptr) {
    // An empty name is turned into "C" because std::locale would take "" as the environment's
    // locale.
    name = *g_locale_name != '\0' ? g_locale_name : "C";
  } else {
    // A null second argument only queries the locale and changes nothing.
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    name = current != nullptr && *current != '\0' ? current : "C";
  }
  try {
    return std::locale(name.c_str());
  } catch (const std::runtime_error&) {
    return std::locale::classic();
  }
}

}  // namespace

std::wstring WidenString(const std::string& text) {
  const auto& facet = std::use_facet<std::ctype<wchar_t>>(ChosenLocale());
  std::wstring out;
  out.reserve(text.size());
  for (char c : text) out.push_back(facet.widen(c));
  return out;
}

std::string NarrowString(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  // Lossy above 0xFF: U+00E9 gives byte 0xE9, but U+20AC gives 0xAC.
  for (wchar_t c : text) out.push_back(static_cast<char>(static_cast<uint32_t>(c) & 0xFF));
  return out;
}

const char* GetLib7ZipLocale() { return g_locale_name; }

const char* SetLib7ZipLocale(const char* name) {
  // The old pointer is returned so that a caller can put it back later.
  const char* previous = g_locale_name;
  g_locale_name = name;
  return previous;
}

namespace scrivel {

std::string WideToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    auto cp = static_cast<uint32_t>(c);
    // Each wchar_t counts as a whole code point, so surrogates are not paired: D83D DE00 becomes
    // two U+FFFD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    util::AppendUtf8(static_cast<char32_t>(cp), out);
  }
  return out;
}

}  // namespace scrivel
