/*
 * Applies a configuration text of key=value lines to a running Device. IpcHandleReader checks the
 * opening line and passes the rest to IpcSetOperation, which cuts it into lines and feeds each to
 * one SetOperation. That object remembers between lines whether a peer section has begun and which
 * peer is current, so the order of lines matters. Every line takes effect as it is read: when one
 * fails, reading stops and the lines before it stay applied.
 */
#include "qv/wireguard/uapi.h"

#include <arpa/inet.h>

#include <charconv>

#include "qv/wireguard/device.h"
#include "qv/wireguard/peer.h"

namespace qv::wireguard {

namespace {

// Counted without the newline but with a trailing '\r': a line of 65536 bytes passes, one of 65537
// is refused.
constexpr size_t kMaxLine = 64 * 1024;

// Accepts plain decimal digits that fill the whole text and fit T, so "70000" fails for uint16_t,
// as do "", "-1", " 5" and "5x". On failure out keeps its old value.
template <class T>
bool ParseUint(std::string_view s, T& out) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

qv::Error NumberError(std::string_view fn, std::string_view value) {
  return qv::Error("strconv." + std::string(fn) + ": parsing \"" + std::string(value) + "\": invalid syntax");
}

// The length of ip tells the family, 4 bytes for IPv4 and 16 for IPv6. Bits past the prefix length
// are zero once ParseCIDR has returned it.
struct Prefix {
  std::vector<uint8_t> ip;
  unsigned bits = 0;
};

Result<Prefix> ParseCIDR(std::string_view text) {
  qv::Error bad("invalid CIDR address: " + std::string(text));
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad;
  // inet_pton needs a terminated string, which a view into the line does not give.
  std::string host(text.substr(0, slash));
  Prefix p;
  uint8_t b[16];
  if (inet_pton(AF_INET, host.c_str(), b) == 1) {
    p.ip.assign(b, b + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), b) == 1) {
    p.ip.assign(b, b + 16);
  } else {
    return bad;
  }
  // The address length sets the limit: at most /32 for IPv4 and /128 for IPv6.
  if (!ParseUint(text.substr(slash + 1), p.bits) || p.bits > p.ip.size() * 8) return bad;
  for (size_t i = 0; i < p.ip.size(); ++i) {
    unsigned keep = p.bits > i * 8 ? std::min(8u, p.bits - static_cast<unsigned>(i * 8)) : 0;
    p.ip[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return p;
}

// One "set" operation: device keys, then peer sections each opened by
// public_key. Each key has its handler; a failed handler returns its
// message in the error, which IpcSetOperation logs.
class SetOperation {
 public:
  explicit SetOperation(Device& d) : d_(d) {}

  // The first public_key switches to the peer table for good and is then handled there itself. A
  // device key such as listen_port after that point is refused as an invalid peer key.
  IPCError Line(std::string_view key, std::string_view value) {
    if (!inPeer_ && key != "public_key") return Dispatch(kDeviceKeys, "Invalid UAPI device key:", key, value);
    if (!inPeer_) {
      d_.log.Debug("UAPI: Transition to peer configuration");
      inPeer_ = true;
    }
    return Dispatch(kPeerKeys, "Invalid UAPI peer key:", key, value);
  }

 private:
  using Handler = IPCError (SetOperation::*)(std::string_view value);
  struct Key {
    std::string_view name;
    Handler handle;
  };

  // A linear search by exact name. The tables below pair names with member functions, so a new key
  // needs a handler and a table row.
  template <size_t N>
  IPCError Dispatch(const Key (&keys)[N], std::string_view unknown, std::string_view key, std::string_view value) {
    for (const Key& k : keys)
      if (k.name == key) return (this->*k.handle)(value);
    return Invalid(unknown, key);
  }

  // "<what> <detail>", as the log joins its items.
  static IPCError Fail(int64_t code, std::string_view what, std::string_view detail) {
    return IPCError{code, std::string(what) + " " + std::string(detail)};
  }
  static IPCError Invalid(std::string_view what, std::string_view detail) {
    return Fail(kIpcErrorInvalid, what, detail);
  }
  static IPCError Invalid(std::string_view what, const qv::Error& err) { return Invalid(what, err.Text()); }
  static IPCError NotANumber(std::string_view what, std::string_view value) {
    return Invalid(what, NumberError("ParseUint", value));
  }

  // ---- device keys ----
  IPCError PrivateKey(std::string_view value) {
    d_.log.Debug("UAPI: Updating private key");
    NoisePrivateKey k;
    if (qv::Error err = k.FromHex(value); !err.ok()) return Invalid("Failed to set private_key:", err);
    if (qv::Error err = d_.SetPrivateKey(k); !err.ok()) return Invalid("Failed to set private_key:", err);
    return {};
  }
  // An empty value is an error here, unlike in Fwmark.
  IPCError ListenPort(std::string_view value) {
    uint16_t port;
    if (!ParseUint(value, port)) return NotANumber("Failed to parse listen_port:", value);
    d_.log.Debug("UAPI: Updating listen port");
    if (qv::Error err = d_.SetListenPort(port); !err.ok()) {
      return Fail(kIpcErrorPortInUse, "Failed to set listen_port:", err.Text());
    }
    return {};
  }
  IPCError Fwmark(std::string_view value) {
    uint32_t mark = 0;
    // An empty value is allowed and leaves the mark at 0.
    if (!value.empty() && !ParseUint(value, mark)) return NotANumber("Invalid fwmark", value);
    d_.log.Debug("UAPI: Updating fwmark");
    if (qv::Error err = d_.BindSetMark(mark); !err.ok()) {
      return Fail(kIpcErrorPortInUse, "Failed to update fwmark:", err.Text());
    }
    return {};
  }
  // As a device key this can only come before the first public_key, so it never removes peers that
  // the same text goes on to add.
  IPCError ReplacePeers(std::string_view value) {
    if (value != "true") return Invalid("Failed to set replace_peers, invalid value:", value);
    d_.log.Debug("UAPI: Removing all peers");
    d_.RemoveAllPeers();
    return {};
  }
  static constexpr Key kDeviceKeys[] = {
      {"private_key", &SetOperation::PrivateKey},
      {"listen_port", &SetOperation::ListenPort},
      {"fwmark", &SetOperation::Fwmark},
      {"replace_peers", &SetOperation::ReplacePeers},
  };

  // ---- peer keys ----
  std::string Who() const { return PeerString(key_); }

  // Opens a section by making the peer with this key current, creating it if the device has none.
  // An existing peer keeps the settings that the section does not name.
  IPCError PublicKey(std::string_view value) {
    NoisePublicKey pk;
    if (qv::Error err = pk.FromHex(value); !err.ok()) return Invalid("Failed to get peer by public key:", err);
    // The device must not become its own peer, so a section under its own key is read but not
    // applied. A private_key in the same text has already taken effect by now, since device keys
    // come first.
    if (pk.Equals(d_.PublicKey())) {
      Scratch();
      return {};
    }
    // An earlier section may have ended in scratch mode; without this reset the new section would
    // be ignored too.
    throwAway_ = false;
    key_ = pk;
    peer_ = d_.LookupPeer(pk);
    if (peer_) return {};
    auto made = d_.NewPeer(pk);
    // peer_ is null on this path, but the error ends the operation, so no later handler uses it.
    if (!made.ok()) return Invalid("Failed to create new peer:", made.error());
    peer_ = *made;
    d_.log.Debug(Who(), "- UAPI: Created");
    return {};
  }
  // The section may go on after the removal: its remaining lines are still parsed and can fail,
  // but have no peer to change. For an unknown key, PublicKey has just created the peer that is
  // removed here.
  IPCError Remove(std::string_view value) {
    if (value != "true") return Invalid("Failed to set remove, invalid value:", value);
    if (!throwAway_) {
      d_.log.Debug(Who(), "- UAPI: Removing");
      d_.RemovePeer(key_);
    }
    Scratch();
    return {};
  }
  IPCError PresharedKey(std::string_view value) {
    d_.log.Debug(Who(), "- UAPI: Updating preshared key");
    NoiseSymmetricKey psk;
    if (qv::Error err = psk.FromHex(value); !err.ok()) return Invalid("Failed to set preshared key:", err);
    if (!throwAway_) {
      // The key belongs to the handshake state and is written under that state's mutex, while the
      // endpoint below is guarded by the peer's own.
      qv::MutexLock lock(peer_->handshake.mutex);
      peer_->handshake.presharedKey = psk;
    }
    return {};
  }
  IPCError Endpoint(std::string_view value) {
    d_.log.Debug(Who(), "- UAPI: Updating endpoint");
    auto ep = conn::ParseEndpoint(value);
    if (!ep.ok()) return Invalid("Failed to set endpoint:", value);
    if (!throwAway_) {
      qv::MutexLock lock(peer_->mutex);
      peer_->endpoint = *ep;
    }
    return {};
  }
  IPCError PersistentKeepalive(std::string_view value) {
    d_.log.Debug(Who(), "- UAPI: Updating persistent keepalive interval");
    uint16_t secs;
    if (!ParseUint(value, secs)) return NotANumber("Failed to set persistent keepalive interval:", value);
    // Tested after parsing, so a bad number is an error in a scratch section as well, and before
    // peer_ is used, which is null there.
    if (throwAway_) return {};
    // The exchange stores the new interval and yields the old one in a single step. Going from 0
    // to 25 on a device that is up sends a keepalive at once; 25 to 10 or 25 to 0 sends none.
    uint16_t old = peer_->persistentKeepaliveInterval.exchange(secs);
    if (old == 0 && secs != 0 && d_.IsUp()) peer_->SendKeepalive();
    return {};
  }
  // Acts at its place in the section: allowed_ip lines before it are undone, those after it stay.
  IPCError ReplaceAllowedIPs(std::string_view value) {
    d_.log.Debug(Who(), "- UAPI: Removing all allowedips");
    if (value != "true") return Invalid("Failed to replace allowedips, invalid value:", value);
    if (!throwAway_) d_.allowedips.RemoveByPeer(peer_.get());
    return {};
  }
  IPCError AllowedIP(std::string_view value) {
    d_.log.Debug(Who(), "- UAPI: Adding allowedip");
    auto prefix = ParseCIDR(value);
    if (!prefix.ok()) return Invalid("Failed to set allowed ip:", prefix.error());
    if (!throwAway_) d_.allowedips.Insert(prefix->ip, prefix->bits, peer_);
    return {};
  }
  // The version is only checked, not stored.
  IPCError ProtocolVersion(std::string_view value) {
    if (value != "1") return Invalid("Invalid protocol version:", value);
    return {};
  }
  static constexpr Key kPeerKeys[] = {
      {"public_key", &SetOperation::PublicKey},
      {"remove", &SetOperation::Remove},
      {"preshared_key", &SetOperation::PresharedKey},
      {"endpoint", &SetOperation::Endpoint},
      {"persistent_keepalive_interval", &SetOperation::PersistentKeepalive},
      {"replace_allowed_ips", &SetOperation::ReplaceAllowedIPs},
      {"allowed_ip", &SetOperation::AllowedIP},
      {"protocol_version", &SetOperation::ProtocolVersion},
  };

  // What follows changes nothing until the next public_key.
  void Scratch() {
    throwAway_ = true;
    peer_.reset();
    key_ = NoisePublicKey{};
  }

  Device& d_;
  bool inPeer_ = false;
  // While this is set peer_ is null, so a handler must test it before touching the peer.
  bool throwAway_ = false;
  PeerPtr peer_;
  NoisePublicKey key_{};
};

}  // namespace

// Succeeds at the end of the text or at the first blank line, and whatever follows that blank line
// is ignored. The last line needs no newline.
IPCError IpcSetOperation(Device& device, std::string_view text) {
  SetOperation op(device);
  for (size_t number = 1; !text.empty(); ++number) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() > kMaxLine) {
      IPCError err{kIpcErrorIO, "Failed to read configuration line " + std::to_string(number) + ": longer than " +
                                    std::to_string(kMaxLine) + " bytes"};
      device.log.Error(err.Message);
      return err;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return {};
    size_t eq = line.find('=');
    // Exactly one '=' is allowed, so a value cannot contain one: "endpoint=a=b" is a protocol
    // error. Its message is empty, so nothing is logged in this function for it.
    if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) return {kIpcErrorProtocol, ""};
    IPCError err = op.Line(line.substr(0, eq), line.substr(eq + 1));
    if (!err.ok()) {
      if (!err.Message.empty()) device.log.Error(err.Message);
      return err;
    }
  }
  return {};
}

// The first line must be exactly "set=1" with a bare newline; a '\r' before it is refused here,
// though later lines may have one. Text without any newline is dropped without a log entry.
void IpcHandleReader(Device& device, std::string_view text) {
  size_t end = text.find('\n');
  if (end == std::string_view::npos) return;
  std::string_view first = text.substr(0, end + 1);
  if (first != "set=1\n") {
    device.log.Error("Invalid UAPI operation:", first.substr(0, first.size() - 1));
    return;
  }
  device.log.Debug("UAPI: Set operation");
  IPCError err = IpcSetOperation(device, text.substr(end + 1));
  if (!err.ok()) {
    device.log.Error(err.Text());
    device.log.Error("errno=" + std::to_string(err.Code) + "\n");
    return;
  }
  // Success is no error: at info level, so a connect does not read as a
  // failure in the log.
  device.log.Info("errno=0\n");
}

void Device::IpcHandle(std::string_view text) { IpcHandleReader(*this, text); }

}  // namespace qv::wireguard
