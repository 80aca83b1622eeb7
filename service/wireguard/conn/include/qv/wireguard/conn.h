// Transports of the protocol device: UDP datagrams, or one TCP connection
// carrying each message in a frame of a 4-byte little-endian length and the
// message.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/error.h"

namespace qv::conn {

// A TCP frame's length field; the longest message is
// wireguard::kMaxMessageSize (qv/wireguard/wire_format.h).
inline constexpr size_t kFrameHeader = 4;
// The macOS number of EAFNOSUPPORT, which callers see.
inline constexpr int kEafNoSupport = 47;
inline constexpr const char* kEafNoSupportText = "address family not supported by protocol family";

Error EafNoSupport();

struct IPAddr {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;  // 0 none, 4 or 16
  std::string String() const;
  bool operator==(const IPAddr&) const = default;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual void ClearSrc() = 0;
  virtual IPAddr DstIP() const = 0;
  virtual std::vector<uint8_t> DstToBytes() const = 0;
  virtual std::string DstToString() const = 0;
  virtual IPAddr SrcIP() const = 0;
  virtual std::string SrcToString() const = 0;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

class NativeEndpoint : public Endpoint {
 public:
  IPAddr IP;
  uint16_t Port = 0;
  std::string Zone;

  void ClearSrc() override {}
  IPAddr DstIP() const override { return IP; }
  std::vector<uint8_t> DstToBytes() const override;
  std::string DstToString() const override;
  IPAddr SrcIP() const override { return {}; }
  std::string SrcToString() const override { return ""; }
  // sockaddr_in or sockaddr_in6 of the destination; returns its length.
  socklen_t ToSockaddr(sockaddr_storage* ss) const;
};

Result<std::shared_ptr<NativeEndpoint>> ParseEndpoint(std::string_view text);
// Same, from a socket address (IPv4-mapped addresses in their 4-byte form).
std::shared_ptr<NativeEndpoint> EndpointFromSockaddr(const sockaddr* sa);

struct Received {
  size_t n = 0;
  EndpointPtr endpoint;
};

class Bind {
 public:
  virtual ~Bind() = default;
  virtual Error Close() = 0;
  virtual Result<Received> ReceiveIPv4(std::span<uint8_t> buf) = 0;
  virtual Result<Received> ReceiveIPv6(std::span<uint8_t> buf) = 0;
  // Up to bufs.size() messages of one family (4 or 6) into bufs[i], out[i]
  // telling each: waits for the first as ReceiveIPv4/6 do, takes the others
  // only when they are already there. Returns how many came.
  virtual Result<size_t> ReceiveBatch(int ipVersion, std::span<const std::span<uint8_t>> bufs,
                                      std::span<Received> out) {
    auto got = ipVersion == 4 ? ReceiveIPv4(bufs[0]) : ReceiveIPv6(bufs[0]);
    if (!got.ok()) return got.error();
    out[0] = std::move(*got);
    return size_t{1};
  }
  // The descriptor a receive of this family waits on, for a caller that
  // waits on it together with others and receives with TryReceiveBatch;
  // -1 where there is none to give (and TryReceiveBatch does not serve).
  virtual int ReceiveFd(int ipVersion) {
    (void)ipVersion;
    return -1;
  }
  // As ReceiveBatch, but never waits: 0 when nothing is there.
  virtual Result<size_t> TryReceiveBatch(int ipVersion, std::span<const std::span<uint8_t>> bufs,
                                         std::span<Received> out) {
    (void)ipVersion;
    (void)bufs;
    (void)out;
    return Error("receiving without waiting is not supported");
  }
  virtual Error Send(std::span<const uint8_t> msg, const EndpointPtr& ep) = 0;
  // Sends the messages in order to one endpoint; stops at the first failure.
  // Transports that can hand the kernel a batch in one call override it.
  virtual Error SendBatch(std::span<const std::span<const uint8_t>> msgs, const EndpointPtr& ep) {
    for (auto m : msgs) {
      if (Error e = Send(m, ep); !e.ok()) return e;
    }
    return {};
  }
  virtual Error SetMark(uint32_t mark) = 0;
};

// Where the TCP transport writes its lines (the service log by default).
using LogFn = std::function<void(std::string_view)>;
void SetLogForTesting(LogFn fn);

struct CreatedBind {
  std::unique_ptr<Bind> bind;
  uint16_t port = 0;
};
// UDP sockets on the wildcard addresses of both families (IPv6 optional).
Result<CreatedBind> CreateBind(uint16_t port);
std::unique_ptr<Bind> NewTCPBind();

}  // namespace qv::conn
