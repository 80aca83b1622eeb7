#include "qv/endian.h"

#include <gtest/gtest.h>

#include <array>

namespace qv {
namespace {

// Compile-time: the loads and stores are usable in constant expressions.
constexpr std::array<uint8_t, 8> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
static_assert(LoadLE16(kBytes.data()) == 0x0201);
static_assert(LoadBE16(kBytes.data()) == 0x0102);
static_assert(LoadLE32(kBytes.data()) == 0x04030201);
static_assert(LoadBE32(kBytes.data()) == 0x01020304);
static_assert(LoadLE64(kBytes.data()) == 0x0807060504030201);
static_assert(LoadBE64(kBytes.data()) == 0x0102030405060708);
static_assert(LoadBEN(kBytes.data(), 0) == 0);
static_assert(LoadBEN(kBytes.data(), 3) == 0x010203);
static_assert(LoadBEN(kBytes.data(), 8) == LoadBE64(kBytes.data()));
constexpr std::array<uint8_t, 4> StoredBE32(uint32_t v) {
  std::array<uint8_t, 4> out{};
  StoreBE32(out.data(), v);
  return out;
}
static_assert(StoredBE32(0xA1B2C3D4) == std::array<uint8_t, 4>{0xA1, 0xB2, 0xC3, 0xD4});

TEST(Endian, StoreThenLoadEachWidthAndOrder) {
  // High bits set in every byte catch sign extension through char and int
  // promotion; the all-ones and zero words catch a lost or extra byte.
  const uint64_t words[] = {0, 0xFFFFFFFFFFFFFFFF, 0x8091A2B3C4D5E6F7, 0x0000000000000080};
  for (uint64_t w : words) {
    SCOPED_TRACE(w);
    uint8_t b[10] = {0xEE, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE};  // guards either side
    StoreLE64(b + 1, w);
    EXPECT_EQ(LoadLE64(b + 1), w);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(b[1 + i], static_cast<uint8_t>(w >> (8 * i)));
    StoreBE64(b + 1, w);
    EXPECT_EQ(LoadBE64(b + 1), w);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(b[8 - i], static_cast<uint8_t>(w >> (8 * i)));
    StoreLE32(b + 1, static_cast<uint32_t>(w));
    EXPECT_EQ(LoadLE32(b + 1), static_cast<uint32_t>(w));
    EXPECT_EQ(LoadBE32(b + 1), __builtin_bswap32(static_cast<uint32_t>(w)));
    StoreBE16(b + 1, static_cast<uint16_t>(w));
    EXPECT_EQ(LoadBE16(b + 1), static_cast<uint16_t>(w));
    EXPECT_EQ(LoadLE16(b + 1), __builtin_bswap16(static_cast<uint16_t>(w)));
    EXPECT_EQ(b[0], 0xEE);
    EXPECT_EQ(b[9], 0xEE);
  }
}

TEST(Endian, CharAndStdByteBuffers) {
  // A signed char holding 0x80..0xFF must not spread its sign into the word.
  char c[4] = {'\x80', '\xFF', '\x01', '\xFE'};
  EXPECT_EQ(LoadLE32(c), 0xFE01FF80u);
  EXPECT_EQ(LoadBE16(c), 0x80FFu);
  std::byte s[4]{};
  StoreBE32(s, 0xDEADBEEF);
  EXPECT_EQ(s[0], std::byte{0xDE});
  EXPECT_EQ(s[3], std::byte{0xEF});
  EXPECT_EQ(LoadBE32(s), 0xDEADBEEFu);
  StoreLE16(c, 0xBEEF);
  EXPECT_EQ(static_cast<uint8_t>(c[0]), 0xEF);
  EXPECT_EQ(static_cast<uint8_t>(c[1]), 0xBE);
}

}  // namespace
}  // namespace qv
