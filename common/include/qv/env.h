// Numbers read from the environment, for limits and periods that tests and
// operators shorten or widen. Header-only, so libraries that stand alone
// (libscrivel) use it as they use qv/endian.h.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace qv {

// The value of the variable `name` when it is a whole decimal number above
// zero, digits only; nothing when it is unset, empty, zero, signed, has
// anything around the digits, or does not fit in 64 bits.
inline std::optional<uint64_t> EnvNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || value == 0) return std::nullopt;
  return value;
}

// A port number from the environment: 0 to 65535, where 0 asks for a port
// the kernel picks (tests that run several programs at once); nothing when
// unset or not such a number.
inline std::optional<int> EnvPort(const char* name) {
  const char* text = std::getenv(name);
  if (text != nullptr && std::string_view(text) == "0") return 0;
  auto value = EnvNumber(name);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace qv
