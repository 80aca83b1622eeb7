#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "qv/endian.h"
#include "qv/wireguard/conn.h"

namespace qv::conn {
namespace {

TEST(Endpoint, ParseAndPrint) {
  struct Case {
    const char* text;
    const char* error;  // prefix of the expected error, or nullptr
    const char* printed;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"10.0.0.1:51820", nullptr, "10.0.0.1:51820", {10, 0, 0, 1, 0x6c, 0xca}},
      {"[::ffff:10.0.0.1]:443", nullptr, "10.0.0.1:443", {10, 0, 0, 1, 0xbb, 0x01}},
      {"[2001:db8::1]:443", nullptr, "[2001:db8::1]:443",
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xbb, 0x01}},
      {"gateway:443", "Failed to parse IP address: gateway", nullptr, {}},
      {"10.0.0.1", "address 10.0.0.1: missing port", nullptr, {}},
      {"10.0.0.1:70000", "udp/70000", nullptr, {}},
  };
  for (const auto& c : cases) {
    auto ep = ParseEndpoint(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(ep.ok()) << c.text;
      EXPECT_EQ(ep.error().Text().rfind(c.error, 0), 0u) << ep.error().Text();
      continue;
    }
    ASSERT_TRUE(ep.ok()) << c.text << " " << ep.error().Text();
    EXPECT_EQ((*ep)->DstToString(), c.printed);
    EXPECT_EQ((*ep)->DstToBytes(), c.bytes);
  }
}

TEST(UDPBind, RoundTripOnLoopbackAndClose) {
  auto a = CreateBind(0);
  auto b = CreateBind(0);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_NE(a->port, 0);
  auto to = *ParseEndpoint("127.0.0.1:" + std::to_string(b->port));
  const uint8_t msg[] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(a->bind->Send(msg, to).ok());
  std::array<uint8_t, 100> buf{};
  auto got = b->bind->ReceiveIPv4(buf);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->n, 5u);
  EXPECT_EQ(got->endpoint->DstToString(), "127.0.0.1:" + std::to_string(a->port));
  // Close wakes a blocked receiver.
  std::thread t([&] { EXPECT_FALSE(b->bind->ReceiveIPv4(buf).ok()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(b->bind->Close().ok());
  t.join();
  // The port is free again after Close.
  auto again = CreateBind(b->port);
  EXPECT_TRUE(again.ok());
}

// A batch leaves as one call (runs of equal size as one segmented datagram
// where the kernel offers it) and arrives as the same datagrams in order.
TEST(UDPBind, BatchArrivesAsSeparateDatagramsInOrder) {
  auto a = CreateBind(0);
  auto b = CreateBind(0);
  ASSERT_TRUE(a.ok() && b.ok());
  auto to = *ParseEndpoint("127.0.0.1:" + std::to_string(b->port));
  // Equal runs, a shorter tail, a longer one that starts a new run, and more
  // than one call's worth (64) of messages.
  std::vector<size_t> sizes;
  for (int i = 0; i < 70; ++i) sizes.push_back(1400);
  sizes.insert(sizes.end(), {700, 1500, 1500, 32, 1, 1400});
  std::vector<std::vector<uint8_t>> data;
  std::vector<std::span<const uint8_t>> msgs;
  for (size_t i = 0; i < sizes.size(); ++i) data.emplace_back(sizes[i], static_cast<uint8_t>(i));
  for (auto& d : data) msgs.emplace_back(d);
  ASSERT_TRUE(a->bind->SendBatch(msgs, to).ok());
  std::array<uint8_t, 2000> buf{};
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto got = b->bind->ReceiveIPv4(buf);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(got->n, sizes[i]) << "message " << i;
    EXPECT_EQ(buf[0], static_cast<uint8_t>(i));
    EXPECT_EQ(buf[got->n - 1], static_cast<uint8_t>(i));
  }
}

// A TCP peer on loopback that records frames and sends what the test asks.
class FramePeer {
 public:
  FramePeer() { Listen(); }
  ~FramePeer() {
    if (fd_ >= 0) close(fd_);
    close(lfd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits for the next connection (bounded).
  bool Accept() {
    pollfd p{lfd_, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1) return false;
    if (fd_ >= 0) close(fd_);
    fd_ = accept(lfd_, nullptr, nullptr);
    ++accepts_;
    return fd_ >= 0;
  }
  void Write(const std::vector<uint8_t>& bytes) { ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  // Reads one frame the bind sent.
  std::vector<uint8_t> ReadFrame() {
    uint8_t h[4];
    if (!ReadN(h, 4)) return {};
    uint32_t l = LoadLE32(h);
    std::vector<uint8_t> out(l);
    if (!ReadN(out.data(), l)) return {};
    return out;
  }
  // True when the bind closed its side (EOF) within the time.
  bool SeesEof(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    uint8_t b;
    return read(fd_, &b, 1) == 0;
  }
  int accepts() const { return accepts_; }

 private:
  // Listens on a free loopback port (ASSERTs need a void function, not the constructor).
  void Listen() {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    listen(lfd_, 8);
    socklen_t l = sizeof sa;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &l);
    port_ = ntohs(sa.sin_port);
  }
  bool ReadN(uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, 3000) != 1) return false;
      ssize_t r = read(fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= r;
    }
    return true;
  }
  int lfd_, fd_ = -1, port_ = 0, accepts_ = 0;
};

std::vector<uint8_t> Frame(std::vector<uint8_t> msg) {
  std::vector<uint8_t> out(kFrameHeader);
  StoreLE32(out.data(), static_cast<uint32_t>(msg.size()));
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

// A bind that has dialled the peer and delivered one frame.
std::unique_ptr<Bind> Connected(FramePeer& peer, const EndpointPtr& ep) {
  auto bind = NewTCPBind();
  EXPECT_TRUE(bind->Send(std::vector<uint8_t>{1}, ep).ok());
  EXPECT_TRUE(peer.Accept());
  EXPECT_EQ(peer.ReadFrame(), std::vector<uint8_t>{1});
  return bind;
}

struct LogCapture {
  LogCapture() {
    SetLogForTesting([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { SetLogForTesting(nullptr); }
  bool Has(const std::string& prefix) {
    std::lock_guard lock(mu);
    for (auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(TCPBind, FramesBothWaysSplitAndCoalesced) {
  LogCapture log;
  FramePeer peer;
  auto bind = NewTCPBind();
  auto ep = *ParseEndpoint(peer.Addr());
  std::vector<uint8_t> big(65535, 0xab);
  ASSERT_TRUE(bind->Send(big, ep).ok());
  ASSERT_TRUE(peer.Accept());
  EXPECT_EQ(peer.ReadFrame(), big);
  // 65536 bytes are refused without touching the connection.
  std::vector<uint8_t> tooBig(65536, 1);
  Error err = bind->Send(tooBig, ep);
  EXPECT_EQ(err.Code(), kEafNoSupport);
  EXPECT_TRUE(log.Has("send packet len invalid 65536"));
  ASSERT_TRUE(bind->Send(std::vector<uint8_t>{7}, ep).ok());
  EXPECT_EQ(peer.ReadFrame(), std::vector<uint8_t>{7});
  EXPECT_EQ(peer.accepts(), 1);

  // Two frames in one write, then one frame in three pieces.
  auto two = Frame({1, 2, 3});
  auto second = Frame({4, 5});
  two.insert(two.end(), second.begin(), second.end());
  peer.Write(two);
  auto split = Frame({9, 8, 7, 6});
  peer.Write({split.begin(), split.begin() + 2});
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  peer.Write({split.begin() + 2, split.begin() + 5});
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  peer.Write({split.begin() + 5, split.end()});
  std::array<uint8_t, 65535> buf{};
  std::vector<std::vector<uint8_t>> got;
  for (int i = 0; i < 3; ++i) {
    auto r = bind->ReceiveIPv4(buf);
    ASSERT_TRUE(r.ok());
    got.emplace_back(buf.begin(), buf.begin() + r->n);
    EXPECT_EQ(r->endpoint->DstToString(), peer.Addr());
  }
  EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {4, 5}, {9, 8, 7, 6}}));
}

TEST(TCPBind, BadLengthsCloseTheConnectionAndNextSendRedials) {
  // The length fields as they come off the line, least significant byte first.
  struct Case {
    uint32_t bad;
    std::vector<uint8_t> header;
  } cases[] = {{0, {0, 0, 0, 0}}, {65536, {0, 0, 1, 0}}};
  for (const auto& [bad, header] : cases) {
    LogCapture log;
    FramePeer peer;
    auto ep = *ParseEndpoint(peer.Addr());
    auto bind = Connected(peer, ep);
    peer.Write(header);
    EXPECT_TRUE(peer.SeesEof(3000)) << bad;
    EXPECT_TRUE(log.Has("packet len invalid " + std::to_string(bad)));
    // The receive task has forgotten the connection once it logged; give it a moment.
    for (int i = 0; i < 100 && !log.Has("tcp: Conn error"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(bind->Send(std::vector<uint8_t>{2}, ep).ok());
    ASSERT_TRUE(peer.Accept());
    EXPECT_EQ(peer.ReadFrame(), std::vector<uint8_t>{2});
    EXPECT_EQ(peer.accepts(), 2);
  }
}

TEST(TCPBind, NewEndpointValueRedialsAndCloseRefusesSends) {
  FramePeer peer;
  auto bind = Connected(peer, *ParseEndpoint(peer.Addr()));
  // Same address, endpoint set anew: the old connection goes, a new one comes.
  ASSERT_TRUE((bind->Send(std::vector<uint8_t>{2}, *ParseEndpoint(peer.Addr()))).ok());
  EXPECT_TRUE(peer.SeesEof(3000));
  ASSERT_TRUE(peer.Accept());
  EXPECT_EQ(peer.ReadFrame(), std::vector<uint8_t>{2});
  EXPECT_TRUE(bind->Close().ok());
  EXPECT_EQ(bind->Send(std::vector<uint8_t>{3}, *ParseEndpoint(peer.Addr())).Text(), "bind closed");
  std::array<uint8_t, 16> buf{};
  EXPECT_EQ(bind->ReceiveIPv4(buf).error().Code(), kEafNoSupport);
}

TEST(TCPBind, TwelveSecondsOfSilenceDropTheConnection) {
  FramePeer peer;
  auto ep = *ParseEndpoint(peer.Addr());
  auto bind = Connected(peer, ep);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(peer.SeesEof(10000));  // still open after 10 s
  EXPECT_TRUE(peer.SeesEof(4000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(11));
  ASSERT_TRUE(bind->Send(std::vector<uint8_t>{2}, ep).ok());
  ASSERT_TRUE(peer.Accept());
}

}  // namespace
}  // namespace qv::conn
