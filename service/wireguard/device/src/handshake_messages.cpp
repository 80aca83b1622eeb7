// Encoding of the handshake messages and the small operations of the
// handshake record; nothing here needs the device.
#include <cstring>

#include "qv/wireguard/noise_protocol.h"

namespace qv::wireguard {
namespace {

// Writes and reads consecutive fields of a fixed-size record.
struct Writer {
  uint8_t* p;
  void U32(uint32_t v) {
    StoreLE32(p, v);
    p += 4;
  }
  void Raw(std::span<const uint8_t> b) {
    std::memcpy(p, b.data(), b.size());
    p += b.size();
  }
};
struct Reader {
  const uint8_t* p;
  uint32_t U32() {
    uint32_t v = LoadLE32(p);
    p += 4;
    return v;
  }
  void Raw(std::span<uint8_t> b) {
    std::memcpy(b.data(), p, b.size());
    p += b.size();
  }
};

}  // namespace

std::array<uint8_t, kMessageInitiationSize> MessageInitiation::Marshal() const {
  std::array<uint8_t, kMessageInitiationSize> out{};
  Writer w{out.data()};
  w.U32(Type);
  w.U32(Sender);
  w.Raw(Ephemeral);
  w.Raw(Static);
  w.Raw(Timestamp);
  w.Raw(MAC1);
  w.Raw(MAC2);
  return out;
}

bool MessageInitiation::Unmarshal(std::span<const uint8_t> b) {
  if (b.size() != kMessageInitiationSize) return false;
  Reader r{b.data()};
  Type = r.U32();
  Sender = r.U32();
  r.Raw(Ephemeral);
  r.Raw(Static);
  r.Raw(Timestamp);
  r.Raw(MAC1);
  r.Raw(MAC2);
  return true;
}

std::array<uint8_t, kMessageResponseSize> MessageResponse::Marshal() const {
  std::array<uint8_t, kMessageResponseSize> out{};
  Writer w{out.data()};
  w.U32(Type);
  w.U32(Sender);
  w.U32(Receiver);
  w.Raw(Ephemeral);
  w.Raw(Empty);
  w.Raw(MAC1);
  w.Raw(MAC2);
  return out;
}

bool MessageResponse::Unmarshal(std::span<const uint8_t> b) {
  if (b.size() != kMessageResponseSize) return false;
  Reader r{b.data()};
  Type = r.U32();
  Sender = r.U32();
  Receiver = r.U32();
  r.Raw(Ephemeral);
  r.Raw(Empty);
  r.Raw(MAC1);
  r.Raw(MAC2);
  return true;
}

void Handshake::Clear() {
  setZero(localEphemeral);
  setZero(remoteEphemeral);
  setZero(chainKey);
  setZero(hash);
  localIndex = 0;
  state = kHandshakeZeroed;
}

void Handshake::mixHash(std::span<const uint8_t> data) { wireguard::mixHash(hash, hash, data); }

void Handshake::mixKey(std::span<const uint8_t> data) { KDF1(chainKey, chainKey, data); }

}  // namespace qv::wireguard
