/*
 * Turns UTF-32 text into a 64-bit fingerprint that stays close for texts with similar keywords.
 * Write hashes each extracted keyword with Crc64 and lets it vote with its weight on all 64
 * accumulators; Value reads the signs of the sums. The sums carry over between Write calls until
 * Clear, so one handle holds state and its calls must not overlap. The two converters at the end
 * are independent of the hash.
 */
#include "simhash.h"

#include <array>

namespace scrivel {
namespace {

constexpr uint64_t kPoly = 0x95AC9329AC4BC9B5ULL;
constexpr uint64_t kInit = 0x4B949BE85A8AD67DULL;

// Works low bit first, which is why Crc64 indexes with the low byte and shifts right. Entry 128,
// for example, shifts down to 1 in seven steps and the eighth turns it into kPoly.
constexpr std::array<uint64_t, 256> MakeTable() {
  std::array<uint64_t, 256> table{};
  for (uint64_t i = 0; i < 256; ++i) {
    uint64_t v = i;
    for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ kPoly : v >> 1;
    table[i] = v;
  }
  return table;
}

constexpr auto kTable = MakeTable();

}  // namespace

uint64_t Simhash::Crc64(const uint32_t* text, size_t length) {
  uint64_t crc = kInit;
  for (size_t i = 0; i < length; ++i) {
    // Takes the high byte of each unit first, whatever the host's byte order: U+0041 enters as 00
    // 00 00 41.
    for (int shift = 24; shift >= 0; shift -= 8) {
      uint8_t b = static_cast<uint8_t>(text[i] >> shift);
      crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
    }
  }
  return crc;
}

void Simhash::Write(const uint32_t* text, uint32_t length) {
  cppjieba::Extractor::Keywords keywords;
  std::u32string_view s;
  if (length > 0) s = std::u32string_view(reinterpret_cast<const char32_t*>(text), length);
  extractor_.Extract(s, keywords);
  for (const auto& [word, weight] : keywords) {
    uint64_t h = Crc64(reinterpret_cast<const uint32_t*>(word.data()), word.size());
    for (int j = 0; j < 64; ++j) accumulators_[j] += ((h >> j) & 1) ? weight : -weight;
  }
}

uint64_t Simhash::Value() const {
  uint64_t value = 0;
  for (int j = 0; j < 64; ++j) {
    // A sum of exactly zero leaves the bit clear, so a text without keywords gives 0.
    if (accumulators_[j] > 0) value |= uint64_t{1} << j;
  }
  return value;
}

void Simhash::Clear() {
  for (double& a : accumulators_) a = 0;
}

bool Utf32ToUtf8(std::u32string_view in, std::string& out) {
  for (char32_t c : in) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
    util::AppendUtf8(c, out);
  }
  return true;
}

bool Utf8ToUtf32(const std::string& in, std::u32string& out) {
  size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + static_cast<size_t>(extra) >= in.size()) return false;
    // The shifted mask keeps the payload of the lead byte: for C3 A9, 0xC3 & 0x1F is 3, and the
    // continuation byte makes it 3 << 6 | 0x29 = 0xE9.
    char32_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      auto cont = static_cast<unsigned char>(in[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      c = (c << 6) | (cont & 0x3F);
    }
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
    out.push_back(c);
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

}  // namespace scrivel

SCRIVEL_API void* Simhash_Create(const char* dict_path, const char* hmm_path, const char* idf_path,
                                 const char* stop_words_path, const char* user_dict_path) {
  if (!dict_path || !hmm_path || !idf_path || !stop_words_path || !user_dict_path) return nullptr;
  // The keyword library reports unusable dictionaries by throwing (see the
  // extractor); a caller gets no handle rather than a dead process.
  try {
    return new scrivel::Simhash(dict_path, hmm_path, idf_path, stop_words_path, user_dict_path);
  } catch (...) {
    return nullptr;
  }
}

SCRIVEL_API uint64_t Simhash_Hash(void* handle, const uint32_t* text, uint32_t length) {
  if (handle == nullptr || (text == nullptr && length > 0)) return 0;
  auto* simhash = static_cast<scrivel::Simhash*>(handle);
  return scrivel::util::Guarded("failed to hash", nullptr, uint64_t{0}, [&] {
    simhash->Write(text, length);
    uint64_t value = simhash->Value();
    simhash->Clear();
    return value;
  });
}

SCRIVEL_API void Simhash_Close(void* handle) { delete static_cast<scrivel::Simhash*>(handle); }
