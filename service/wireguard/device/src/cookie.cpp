// MAC1/MAC2 and cookie replies. MAC2 binds a handshake message to a cookie
// that only a sender at the claimed source address can have received.
#include "qv/wireguard/cookie.h"

#include <cstring>
#include <mutex>


namespace qv::wireguard {
namespace {

// Bytes covered by MAC1 and MAC2, and the fields themselves.
std::span<const uint8_t> BeforeMac1(std::span<const uint8_t> msg) { return msg.first(msg.size() - 2 * kMacSize); }
std::span<const uint8_t> BeforeMac2(std::span<const uint8_t> msg) { return msg.first(msg.size() - kMacSize); }
std::span<const uint8_t> Mac1Field(std::span<const uint8_t> msg) {
  return msg.subspan(msg.size() - 2 * kMacSize, kMacSize);
}
std::span<const uint8_t> Mac2Field(std::span<const uint8_t> msg) { return msg.last(kMacSize); }

// Both MAC keys come from the receiver's public key.
void DeriveKeys(const NoisePublicKey& pk, Hash32& mac1Key, Hash32& encryptionKey) {
  mac1Key = Blake2s(Bytes(kLabelMAC1), pk);
  encryptionKey = Blake2s(Bytes(kLabelCookie), pk);
}

bool Older(const std::optional<Clock::MonoTime>& t, Clock::MonoTime now) {
  return !t || now - *t > kCookieRefreshTime;
}

}  // namespace

std::array<uint8_t, kMessageCookieReplySize> MessageCookieReply::Marshal() const {
  std::array<uint8_t, kMessageCookieReplySize> out{};
  StoreLE32(out.data(), Type);
  StoreLE32(out.data() + kMessageCookieReplyOffsetReceiver, Receiver);
  std::memcpy(out.data() + kMessageCookieReplyOffsetNonce, Nonce.data(), Nonce.size());
  std::memcpy(out.data() + kMessageCookieReplyOffsetCookie, Cookie.data(), Cookie.size());
  return out;
}

bool MessageCookieReply::Unmarshal(std::span<const uint8_t> b) {
  if (b.size() != kMessageCookieReplySize) return false;
  Type = LoadLE32(b.data());
  Receiver = LoadLE32(b.data() + kMessageCookieReplyOffsetReceiver);
  std::memcpy(Nonce.data(), b.data() + kMessageCookieReplyOffsetNonce, Nonce.size());
  std::memcpy(Cookie.data(), b.data() + kMessageCookieReplyOffsetCookie, Cookie.size());
  return true;
}

void CookieChecker::Init(const NoisePublicKey& pk, Clock& clock) {
  qv::MutexLock lock(mutex_);
  clock_ = &clock;
  DeriveKeys(pk, mac1Key_, encryptionKey_);
  secretSet_.reset();
}

bool CookieChecker::CheckMAC1(std::span<const uint8_t> msg) const {
  if (msg.size() < 2 * kMacSize) return false;
  qv::ReaderLock lock(mutex_);
  Mac16 mac = MAC(mac1Key_, BeforeMac1(msg));
  return ConstantTimeEqual(mac, Mac1Field(msg));
}

bool CookieChecker::CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const {
  if (msg.size() < 2 * kMacSize) return false;
  qv::ReaderLock lock(mutex_);
  if (Older(secretSet_, clock_->Mono())) return false;
  Mac16 cookie = MAC(secret_, src);
  Mac16 mac = MAC(cookie, BeforeMac2(msg));
  return ConstantTimeEqual(mac, Mac2Field(msg));
}

Result<MessageCookieReply> CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t recv,
                                                      std::span<const uint8_t> src) {
  if (msg.size() < 2 * kMacSize) return Error("handshake message too short");
  {
    qv::MutexLock w(mutex_);
    auto now = clock_->Mono();
    if (Older(secretSet_, now)) {
      if (auto err = RandomBytes(secret_); !err.ok()) return err;
      secretSet_ = now;
    }
  }
  qv::ReaderLock lock(mutex_);
  Mac16 cookie = MAC(secret_, src);
  MessageCookieReply reply;
  reply.Type = kMessageCookieReplyType;
  reply.Receiver = recv;
  if (auto err = RandomBytes(reply.Nonce); !err.ok()) return err;
  if (!XAeadSeal(encryptionKey_, reply.Nonce, cookie, Mac1Field(msg), reply.Cookie.data())) {
    return Error("failed to seal cookie");
  }
  setZero(cookie);
  return reply;
}

void CookieGenerator::Init(const NoisePublicKey& pk, Clock& clock) {
  qv::MutexLock lock(mutex_);
  clock_ = &clock;
  DeriveKeys(pk, mac1Key_, encryptionKey_);
  cookieSet_.reset();
  hasLastMAC1_ = false;
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& reply) {
  qv::MutexLock lock(mutex_);
  if (!hasLastMAC1_) return false;
  Mac16 cookie{};
  if (!XAeadOpen(encryptionKey_, reply.Nonce, reply.Cookie, lastMAC1_, cookie.data())) return false;
  cookie_ = cookie;
  cookieSet_ = clock_->Mono();
  return true;
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  if (msg.size() < 2 * kMacSize) return;
  qv::MutexLock lock(mutex_);
  Mac16 mac1 = MAC(mac1Key_, BeforeMac1(msg));
  std::memcpy(msg.data() + msg.size() - 2 * kMacSize, mac1.data(), kMacSize);
  lastMAC1_ = mac1;
  hasLastMAC1_ = true;
  if (Older(cookieSet_, clock_->Mono())) return;
  Mac16 mac2 = MAC(cookie_, BeforeMac2(msg));
  std::memcpy(msg.data() + msg.size() - kMacSize, mac2.data(), kMacSize);
}

}  // namespace qv::wireguard
