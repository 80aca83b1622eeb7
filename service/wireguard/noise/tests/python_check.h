// Test helper: runs small programs of Debian's /usr/bin/python3 (hashlib,
// python3-nacl, python3-cryptography) as an implementation independent of ours.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace qv::wireguard::testing {

inline std::string Hex(std::span<const uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Standard output of the program without its last line end (errors too);
// args become sys.argv[1:] (plain words: hex and identifier texts).
inline std::string Python(const std::string& program, const std::vector<std::string>& args = {}) {
  std::string cmd = "/usr/bin/python3 -c '" + program + "'";
  for (const auto& a : args) cmd += " \"" + a + "\"";
  cmd += " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline bool HavePythonCryptography() {
  return access("/usr/bin/python3", X_OK) == 0 &&
         Python("import cryptography.hazmat.primitives.ciphers.aead; print(1)") == "1";
}

inline bool HavePythonNacl() {
  return access("/usr/bin/python3", X_OK) == 0 && Python("import nacl.bindings; print(1)") == "1";
}

}  // namespace qv::wireguard::testing
