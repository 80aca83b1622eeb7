// 16-byte identifiers for the device id and the RPC key: creation time
// (Unix seconds, low 32 bits, big-endian), the machine id of the maker, and
// 8 random bytes. Text form: 32 lowercase hexadecimal characters.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "qv/error.h"

namespace qv::xid {

inline constexpr const char* kErrInvalidID = "xid: invalid ID";

class ID {
 public:
  ID() = default;
  explicit ID(const std::array<uint8_t, 16>& bytes) : b_(bytes) {}

  std::string String() const;
  std::chrono::system_clock::time_point Time() const;
  std::array<uint8_t, 4> Machine() const;
  bool IsNil() const;
  std::array<uint8_t, 16> Bytes() const { return b_; }

  friend bool operator==(const ID&, const ID&) = default;

 private:
  std::array<uint8_t, 16> b_{};
};

// This machine's id: the first 4 bytes of MD5 of the hardware UUID
// (system_profiler, from the tool root), else of the host name, else random.
// Worked out on first use and fixed for the life of the process.
std::array<uint8_t, 4> MachineID();

ID New();
ID NewWithTime(std::chrono::system_clock::time_point t);
// Upper- and lower-case hex; anything but 16 bytes fails with kErrInvalidID,
// text that is not hex with the decoder's error.
Result<ID> FromString(std::string_view text);

}  // namespace qv::xid
