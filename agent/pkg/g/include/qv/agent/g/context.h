// The agent's process-wide values: the login context pushed by the parent
// service, the device facts and the version texts. Holders are replaced as
// whole values; readers take copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qv/error.h"

namespace qv::agent::g {

inline constexpr const char* kFullVersion = "2.0.10_c99a4eb_2022-09-06";

struct Cookie {
  std::string Name, Value, Path, Domain;
  std::chrono::system_clock::time_point Expires;
  int64_t MaxAge = 0;
  bool Secure = false;
  bool HttpOnly = false;
  int SameSite = 0;
};

struct ParentProcCtx {
  std::string Domain;
  std::string DeviceID;
  std::string QuorVaneVersion;
  int64_t QuorVaneBuild = 0;
  std::vector<Cookie> Cookies;
  bool IsLogin = false;

  // Checks the required fields and gives a bare domain the https scheme.
  Error Validate();
  // JSON text (cookie values included: never log it).
  std::string String() const;
};

// The current login context (an empty, logged-out one at start).
std::shared_ptr<const ParentProcCtx> LoadParentProcCtx();
// Stores ctx and returns the one it replaced, in one atomic step.
std::shared_ptr<const ParentProcCtx> SwapParentProcCtx(ParentProcCtx ctx);

// Device facts, read once by LoadDeviceFacts before start-up.
struct DeviceFacts {
  std::string Name;
  std::string Hostname;
  std::string SerialNumber;
};
const DeviceFacts& Device();
void LoadDeviceFacts();

// "major.minor.patch" of the running macOS, set by start-up.
void SetOSVersion(std::string v);
std::string OSVersion();

void SetDeviceToken(std::string token);
std::string DeviceToken();

}  // namespace qv::agent::g
