/*
 * Hashes each input twice through one handle, once with its bytes taken as UTF-32 units and once
 * with them decoded as UTF-8.
 */
#include <string>

#include "qv/endian.h"
#include "simhash.h"
#include "scrivel/scrivel.h"

// Input bytes as UTF-32 units (little-endian, whole units only).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static void* handle = [] {
    const std::string d = SCRIVEL_JIEBA_DICT "/";
    return Simhash_Create((d + "jieba.dict.utf8").c_str(), (d + "hmm_model.utf8").c_str(), (d + "idf.utf8").c_str(),
                          (d + "stop_words.utf8").c_str(), (d + "user.dict.utf8").c_str());
  }();
  std::u32string text(size / 4, U'\0');
  // Ten bytes give two units and the last two bytes are dropped; 41 00 00 00 becomes U+0041.
  // Values are not checked, so surrogates and units above U+10FFFF reach the hash too.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char32_t>(qv::LoadLE32(data + 4 * i));
  std::string utf8(reinterpret_cast<const char*>(data), size);
  std::u32string back;
  scrivel::Utf8ToUtf32(utf8, back);
  if (handle != nullptr) {
    Simhash_Hash(handle, reinterpret_cast<const uint32_t*>(text.data()), static_cast<uint32_t>(text.size()));
    Simhash_Hash(handle, reinterpret_cast<const uint32_t*>(back.data()), static_cast<uint32_t>(back.size()));
  }
  return 0;
}
