#include "qv/wireguard/uapi.h"

#include <arpa/inet.h>

#include <charconv>

#include "qv/wireguard/device.h"
#include "qv/wireguard/peer.h"

namespace qv::wireguard {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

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

struct Prefix {
  std::vector<uint8_t> ip;
  unsigned bits = 0;
};

Result<Prefix> ParseCIDR(std::string_view text) {
  qv::Error bad("invalid CIDR address: " + std::string(text));
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad;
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
  if (!ParseUint(text.substr(slash + 1), p.bits) || p.bits > p.ip.size() * 8) return bad;
  for (size_t i = 0; i < p.ip.size(); ++i) {
    unsigned keep = p.bits > i * 8 ? std::min(8u, p.bits - static_cast<unsigned>(i * 8)) : 0;
    p.ip[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return p;
}

class SetOperation {
 public:
  explicit SetOperation(Device& d) : d_(d) {}

  IPCError Line(std::string_view key, std::string_view value) {
    if (!inPeer_ && key != "public_key") return DeviceKey(key, value);
    if (!inPeer_) {
      d_.log.Debug("UAPI: Transition to peer configuration");
      inPeer_ = true;
    }
    return PeerKey(key, value);
  }

 private:
  IPCError Fail(int64_t code) { return IPCError{code}; }

  IPCError DeviceKey(std::string_view key, std::string_view value) {
    if (key == "private_key") {
      d_.log.Debug("UAPI: Updating private key");
      NoisePrivateKey k;
      if (qv::Error err = k.FromHex(value); !err.ok()) {
        d_.log.Error("Failed to set private_key:", err);
        return Fail(kIpcErrorInvalid);
      }
      if (qv::Error err = d_.SetPrivateKey(k); !err.ok()) {
        d_.log.Error("Failed to set private_key:", err);
        return Fail(kIpcErrorInvalid);
      }
      return {};
    }
    if (key == "listen_port") {
      uint16_t port;
      if (!ParseUint(value, port)) {
        d_.log.Error("Failed to parse listen_port:", NumberError("ParseUint", value));
        return Fail(kIpcErrorInvalid);
      }
      d_.log.Debug("UAPI: Updating listen port");
      if (qv::Error err = d_.SetListenPort(port); !err.ok()) {
        d_.log.Error("Failed to set listen_port:", err);
        return Fail(kIpcErrorPortInUse);
      }
      return {};
    }
    if (key == "fwmark") {
      uint32_t mark = 0;
      if (!value.empty() && !ParseUint(value, mark)) {
        d_.log.Error("Invalid fwmark", NumberError("ParseUint", value));
        return Fail(kIpcErrorInvalid);
      }
      d_.log.Debug("UAPI: Updating fwmark");
      if (qv::Error err = d_.BindSetMark(mark); !err.ok()) {
        d_.log.Error("Failed to update fwmark:", err);
        return Fail(kIpcErrorPortInUse);
      }
      return {};
    }
    if (key == "replace_peers") {
      if (value != "true") {
        d_.log.Error("Failed to set replace_peers, invalid value:", value);
        return Fail(kIpcErrorInvalid);
      }
      d_.log.Debug("UAPI: Removing all peers");
      d_.RemoveAllPeers();
      return {};
    }
    d_.log.Error("Invalid UAPI device key:", key);
    return Fail(kIpcErrorInvalid);
  }

  std::string Who() const { return PeerString(key_); }

  IPCError PeerKey(std::string_view key, std::string_view value) {
    if (key == "public_key") {
      NoisePublicKey pk;
      if (qv::Error err = pk.FromHex(value); !err.ok()) {
        d_.log.Error("Failed to get peer by public key:", err);
        return Fail(kIpcErrorInvalid);
      }
      if (pk.Equals(d_.PublicKey())) {
        Scratch();
        return {};
      }
      throwAway_ = false;
      key_ = pk;
      peer_ = d_.LookupPeer(pk);
      if (!peer_) {
        auto made = d_.NewPeer(pk);
        if (!made.ok()) {
          d_.log.Error("Failed to create new peer:", made.error());
          return Fail(kIpcErrorInvalid);
        }
        peer_ = *made;
        d_.log.Debug(Who(), "- UAPI: Created");
      }
      return {};
    }
    if (key == "remove") {
      if (value != "true") {
        d_.log.Error("Failed to set remove, invalid value:", value);
        return Fail(kIpcErrorInvalid);
      }
      if (!throwAway_) {
        d_.log.Debug(Who(), "- UAPI: Removing");
        d_.RemovePeer(key_);
      }
      Scratch();
      return {};
    }
    if (key == "preshared_key") {
      d_.log.Debug(Who(), "- UAPI: Updating preshared key");
      NoiseSymmetricKey psk;
      if (qv::Error err = psk.FromHex(value); !err.ok()) {
        d_.log.Error("Failed to set preshared key:", err);
        return Fail(kIpcErrorInvalid);
      }
      if (!throwAway_) {
        qv::MutexLock lock(peer_->handshake.mutex);
        peer_->handshake.presharedKey = psk;
      }
      return {};
    }
    if (key == "endpoint") {
      d_.log.Debug(Who(), "- UAPI: Updating endpoint");
      auto ep = conn::ParseEndpoint(value);
      if (!ep.ok()) {
        d_.log.Error("Failed to set endpoint:", value);
        return Fail(kIpcErrorInvalid);
      }
      if (!throwAway_) {
        qv::MutexLock lock(peer_->mutex);
        peer_->endpoint = *ep;
      }
      return {};
    }
    if (key == "persistent_keepalive_interval") {
      d_.log.Debug(Who(), "- UAPI: Updating persistent keepalive interval");
      uint16_t secs;
      if (!ParseUint(value, secs)) {
        d_.log.Error("Failed to set persistent keepalive interval:", NumberError("ParseUint", value));
        return Fail(kIpcErrorInvalid);
      }
      if (throwAway_) return {};
      uint16_t old = peer_->persistentKeepaliveInterval.exchange(secs);
      if (old == 0 && secs != 0 && d_.IsUp()) peer_->SendKeepalive();
      return {};
    }
    if (key == "replace_allowed_ips") {
      d_.log.Debug(Who(), "- UAPI: Removing all allowedips");
      if (value != "true") {
        d_.log.Error("Failed to replace allowedips, invalid value:", value);
        return Fail(kIpcErrorInvalid);
      }
      if (!throwAway_) d_.allowedips.RemoveByPeer(peer_.get());
      return {};
    }
    if (key == "allowed_ip") {
      d_.log.Debug(Who(), "- UAPI: Adding allowedip");
      auto prefix = ParseCIDR(value);
      if (!prefix.ok()) {
        d_.log.Error("Failed to set allowed ip:", prefix.error());
        return Fail(kIpcErrorInvalid);
      }
      if (!throwAway_) d_.allowedips.Insert(prefix->ip, prefix->bits, peer_);
      return {};
    }
    if (key == "protocol_version") {
      if (value != "1") {
        d_.log.Error("Invalid protocol version:", value);
        return Fail(kIpcErrorInvalid);
      }
      return {};
    }
    d_.log.Error("Invalid UAPI peer key:", key);
    return Fail(kIpcErrorInvalid);
  }

  // What follows changes nothing until the next public_key.
  void Scratch() {
    throwAway_ = true;
    peer_.reset();
    key_ = NoisePublicKey{};
  }

  Device& d_;
  bool inPeer_ = false;
  bool throwAway_ = false;
  PeerPtr peer_;
  NoisePublicKey key_{};
};

}  // namespace

IPCError IpcSetOperation(Device& device, std::string_view text) {
  SetOperation op(device);
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() > kMaxLine) return {};
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return {};
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) return {kIpcErrorProtocol};
    IPCError err = op.Line(line.substr(0, eq), line.substr(eq + 1));
    if (!err.ok()) return err;
  }
  return {};
}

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
  device.log.Error("errno=0\n");
}

void Device::IpcHandle(std::string_view text) { IpcHandleReader(*this, text); }

}  // namespace qv::wireguard
