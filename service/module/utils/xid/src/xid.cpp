/*
 * Packs and unpacks ids at fixed offsets: seconds in bytes 0 to 3, machine in 4 to 7, random in 8
 * to 15. NewWithTime fills them in that order, and Time and Machine read the same offsets back.
 * FromString checks only hex and length, so a parsed id may hold any time or machine.
 */
#include "qv/xid/xid.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <mutex>

#include "qv/endian.h"
#include "qv/helper/cipher.h"
#include "qv/sysprofiler/sysprofiler.h"

namespace qv::xid {
namespace {

// A failed read of the secure random source is simply repeated.
void RandBytes(uint8_t* out, size_t n) {
  // Only a return of 1 means the buffer was filled. Callers get no error to handle, but they block
  // here while the source keeps failing.
  while (RAND_bytes(out, static_cast<int>(n)) != 1) {
  }
}

std::string HardwareUUID() {
  auto overview = sysprofiler::HardwareOverview();
  return overview.ok() ? sysprofiler::HardwareUUID(*overview) : "";
}

std::string HostName() {
  char buf[256] = {};
  // The zeroed last byte is never handed over, so a cut-off name still ends in a null.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::array<uint8_t, 4> ReadMachineID() {
  std::array<uint8_t, 4> id{};
  std::string seed = HardwareUUID();
  if (seed.empty()) seed = HostName();
  if (seed.empty()) {
    RandBytes(id.data(), id.size());
    return id;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(seed.data(), seed.size(), md, &len, EVP_md5(), nullptr);
  std::copy(md, md + 4, id.begin());
  return id;
}

}  // namespace

std::array<uint8_t, 4> MachineID() {
  static std::once_flag once;
  static std::array<uint8_t, 4> id;
  // Concurrent first callers wait here for the one run; afterwards nothing writes id, so copying
  // it needs no further lock.
  std::call_once(once, [] { id = ReadMachineID(); });
  return id;
}

std::string ID::String() const {
  return helper::HexEncode(std::string_view(reinterpret_cast<const char*>(b_.data()), b_.size()));
}

std::chrono::system_clock::time_point ID::Time() const {
  uint32_t secs = LoadBE32(b_.data());
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

std::array<uint8_t, 4> ID::Machine() const { return {b_[4], b_[5], b_[6], b_[7]}; }

bool ID::IsNil() const { return *this == ID(); }

ID NewWithTime(std::chrono::system_clock::time_point t) {
  std::array<uint8_t, 16> b{};
  // Fractions of a second are dropped and only the low 32 bits stay: second 4294967296 is stored
  // as 0.
  auto secs = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  StoreBE32(b.data(), secs);
  auto m = MachineID();
  std::copy(m.begin(), m.end(), b.begin() + 4);
  RandBytes(b.data() + 8, 8);
  return ID(b);
}

ID New() { return NewWithTime(std::chrono::system_clock::now()); }

Result<ID> FromString(std::string_view text) {
  auto raw = helper::HexDecode(text);
  if (!raw.ok()) return raw.error();
  // Counts decoded bytes, not characters, and keeps the copy below inside b.
  if (raw->size() != 16) return Error(kErrInvalidID);
  std::array<uint8_t, 16> b{};
  std::copy(raw->begin(), raw->end(), b.begin());
  return ID(b);
}

}  // namespace qv::xid
