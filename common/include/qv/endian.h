// Loads and stores of unsigned integers in a stated byte order, for wire
// formats and file headers: LE = least significant byte first, BE = network
// order. Each call reads or writes exactly the integer's width at p; the
// caller checks the bounds. p may point to uint8_t, char or std::byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace qv {

template <class B>
concept EndianByte = std::is_same_v<std::remove_const_t<B>, unsigned char> ||
                     std::is_same_v<std::remove_const_t<B>, char> ||
                     std::is_same_v<std::remove_const_t<B>, std::byte>;

template <class T>
concept EndianWord = std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>;

template <EndianWord T, EndianByte B>
constexpr T LoadLE(const B* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T{static_cast<uint8_t>(p[i])} << (8 * i));
  return v;
}

template <EndianWord T, EndianByte B>
constexpr T LoadBE(const B* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v << 8 | static_cast<uint8_t>(p[i]));
  return v;
}

template <EndianWord T, EndianByte B>
constexpr void StoreLE(B* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<B>(static_cast<uint8_t>(v >> (8 * i)));
}

template <EndianWord T, EndianByte B>
constexpr void StoreBE(B* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<B>(static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i))));
}

template <EndianByte B>
constexpr uint16_t LoadLE16(const B* p) { return LoadLE<uint16_t>(p); }
template <EndianByte B>
constexpr uint32_t LoadLE32(const B* p) { return LoadLE<uint32_t>(p); }
template <EndianByte B>
constexpr uint64_t LoadLE64(const B* p) { return LoadLE<uint64_t>(p); }
template <EndianByte B>
constexpr uint16_t LoadBE16(const B* p) { return LoadBE<uint16_t>(p); }
template <EndianByte B>
constexpr uint32_t LoadBE32(const B* p) { return LoadBE<uint32_t>(p); }
template <EndianByte B>
constexpr uint64_t LoadBE64(const B* p) { return LoadBE<uint64_t>(p); }

// A big-endian number n bytes wide (n <= 8, 0 gives 0), for formats whose
// fields vary in width.
template <EndianByte B>
constexpr uint64_t LoadBEN(const B* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}

template <EndianByte B>
constexpr void StoreLE16(B* p, uint16_t v) { StoreLE<uint16_t>(p, v); }
template <EndianByte B>
constexpr void StoreLE32(B* p, uint32_t v) { StoreLE<uint32_t>(p, v); }
template <EndianByte B>
constexpr void StoreLE64(B* p, uint64_t v) { StoreLE<uint64_t>(p, v); }
template <EndianByte B>
constexpr void StoreBE16(B* p, uint16_t v) { StoreBE<uint16_t>(p, v); }
template <EndianByte B>
constexpr void StoreBE32(B* p, uint32_t v) { StoreBE<uint32_t>(p, v); }
template <EndianByte B>
constexpr void StoreBE64(B* p, uint64_t v) { StoreBE<uint64_t>(p, v); }

}  // namespace qv
