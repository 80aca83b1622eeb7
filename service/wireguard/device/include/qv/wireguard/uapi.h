// The device configuration text: the "set=1" operation of the user-space
// configuration protocol, read from memory; results go to the error log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::wireguard {

class Device;

// Negated macOS error numbers.
inline constexpr int64_t kIpcErrorIO = -5;
inline constexpr int64_t kIpcErrorInvalid = -22;
inline constexpr int64_t kIpcErrorPortInUse = -48;
inline constexpr int64_t kIpcErrorProtocol = -100;

struct IPCError {
  int64_t Code = 0;     // 0: no error
  std::string Message;  // what failed, logged once by IpcSetOperation
  bool ok() const { return Code == 0; }
  int64_t ErrorCode() const { return Code; }
  std::string Text() const { return "IPC error: " + std::to_string(Code); }
};

// Reads "set=1" and runs the rest; writes "errno=N" to the error log.
void IpcHandleReader(Device& device, std::string_view text);
// Runs the lines of a set operation; a failed line's message goes to the
// error log. A line longer than 64 KiB fails with kIpcErrorIO (never a
// silent end that would drop the peers after it).
IPCError IpcSetOperation(Device& device, std::string_view text);

}  // namespace qv::wireguard
