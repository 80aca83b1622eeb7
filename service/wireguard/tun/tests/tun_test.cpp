#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <functional>
#include <thread>

#include "qv/endian.h"
#include "qv/wireguard/tun.h"
#include "tcp_packets.h"
#include "qv/testkit/temp_dir.h"

namespace qv::tun {
namespace {

// Runs fn on a thread of its own in a fresh network namespace (the namespace
// goes away with the thread and its descriptors). False when that is not possible.
bool InFreshNetns(const std::function<void()>& fn) {
  bool ok = false;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    ok = true;
    fn();
  });
  t.join();
  return ok;
}

bool CanRun() { return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0; }

void SetUpWithAddress(const std::string& name, const char* addr) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  inet_pton(AF_INET, addr, &sin->sin_addr);
  ASSERT_EQ(ioctl(s, SIOCSIFADDR, &ifr), 0);
  inet_pton(AF_INET, "255.255.255.0", &sin->sin_addr);
  ASSERT_EQ(ioctl(s, SIOCSIFNETMASK, &ifr), 0);
  ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0);
  ifr.ifr_flags |= IFF_UP;
  ASSERT_EQ(ioctl(s, SIOCSIFFLAGS, &ifr), 0);
  close(s);
}

void SetDown(const std::string& name) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ioctl(s, SIOCGIFFLAGS, &ifr);
  ifr.ifr_flags &= ~IFF_UP;
  ioctl(s, SIOCSIFFLAGS, &ifr);
  close(s);
}

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += LoadBE16(p + i);
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An ICMP echo request of 60 bytes from `src` to `dst`.
std::vector<uint8_t> EchoRequest(const char* src, const char* dst) {
  std::vector<uint8_t> p(60, 0);
  p[0] = 0x45;
  p[3] = 60;
  p[8] = 64;
  p[9] = 1;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  uint16_t c = Checksum(p.data(), 20);
  StoreBE16(&p[10], c);
  p[20] = 8;
  p[24] = 0x12, p[25] = 0x34, p[27] = 1;
  c = Checksum(p.data() + 20, 40);
  StoreBE16(&p[22], c);
  return p;
}

TEST(Tun, NamesAreCheckedBeforeAnythingOpens) {
  for (const char* bad : {"tun0", "utun-1", "utunx", "utun"}) {
    auto u = ParseUnit(bad);
    if (std::string(bad) == "utun") {
      EXPECT_EQ(*u, -1);
      continue;
    }
    ASSERT_FALSE(u.ok()) << bad;
    EXPECT_EQ(u.error().Text(), "Interface name must be utun[0-9]*");
    EXPECT_FALSE(CreateTUN(bad, 0).ok());
  }
  EXPECT_EQ(*ParseUnit("utun7"), 7);
}

TEST(Tun, CreateNameFileMtuEventsAndPackets) {
  if (!CanRun()) GTEST_SKIP() << "needs root and /dev/net/tun";
  std::string dir = qv::testkit::TempTemplate("tun_test");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::string nameFile = std::string(dir) + "/name";
  setenv("WG_TUN_NAME_FILE", nameFile.c_str(), 1);
  bool ran = InFreshNetns([&] {
    auto fixed = CreateTUN("utun7", 0);
    ASSERT_TRUE(fixed.ok()) << fixed.error().Text();
    EXPECT_EQ(*(*fixed)->Name(), "utun7");
    EXPECT_NE(access(nameFile.c_str(), F_OK), 0);  // only "utun" writes the file
    auto dev = CreateTUN("utun", 1380);
    ASSERT_TRUE(dev.ok()) << dev.error().Text();
    std::string name = *(*dev)->Name();
    EXPECT_EQ(name, "utun0");
    std::ifstream f(nameFile);
    std::string content((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(content, name + "\n");
    struct stat st {};
    stat(nameFile.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0400);
    EXPECT_EQ(*(*dev)->MTU(), 1380);

    SetUpWithAddress(name, "10.9.0.1");
    auto& events = (*dev)->Events();
    bool sawUp = false, sawMtu = false;
    for (int i = 0; i < 10 && !(sawUp && sawMtu); ++i) {
      auto e = events.TakeFor(std::chrono::seconds(2));
      if (!e) break;
      sawUp |= *e == kEventUp;
      sawMtu |= *e == kEventMTUUpdate;
    }
    EXPECT_TRUE(sawUp);
    EXPECT_TRUE(sawMtu);

    // The kernel answers an echo request written into the interface.
    std::vector<uint8_t> buf(2000, 0xee);
    auto req = EchoRequest("10.9.0.2", "10.9.0.1");
    std::memcpy(buf.data() + 16, req.data(), req.size());
    auto w = (*dev)->Write(buf.data(), req.size(), 16);
    ASSERT_TRUE(w.ok()) << w.error().Text();
    EXPECT_EQ(*w, 64u);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 12, buf.begin() + 16), (std::vector<uint8_t>{0, 0, 0, 2}));
    bool gotReply = false;
    for (int i = 0; i < 20 && !gotReply; ++i) {
      std::fill(buf.begin(), buf.end(), 0xee);
      auto r = (*dev)->Read(buf.data(), buf.size(), 16);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      if (*r == 60 && buf[16 + 9] == 1 && buf[16 + 20] == 0) {
        gotReply = true;
        EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 12, buf.begin() + 16), (std::vector<uint8_t>{0, 0, 0, 2}));
      }
    }
    EXPECT_TRUE(gotReply);
    // An IPv6 packet gets family 30 in its header.
    std::vector<uint8_t> v6(16 + 40, 0);
    v6[16] = 0x60;
    (void)(*dev)->Write(v6.data(), 40, 16);
    EXPECT_EQ(v6[15], kAfInet6);

    SetDown(name);
    auto e = events.TakeFor(std::chrono::seconds(2));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, kEventDown);

    // Close wakes a blocked reader, ends the event stream and is idempotent.
    std::thread reader([&] {
      // Packets the kernel queued earlier (IPv6 neighbour traffic) come first.
      for (int i = 0; i < 100 && (*dev)->Read(buf.data(), buf.size(), 16).ok(); ++i) {
      }
      EXPECT_FALSE((*dev)->Read(buf.data(), buf.size(), 16).ok());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(((*dev)->Close()).ok());
    reader.join();
    EXPECT_FALSE(events.TakeFor(std::chrono::seconds(2)).has_value());
    EXPECT_TRUE(events.Closed());
    EXPECT_EQ((*dev)->Close().Text(), "invalid argument");
  });
  unsetenv("WG_TUN_NAME_FILE");
  unlink(nameFile.c_str());
  rmdir(dir.c_str());
  if (!ran) GTEST_SKIP() << "no network namespaces";
}

// Packets the interface took in from the writer (the kernel counts a large
// segment once).
uint64_t RxPackets(const std::string& name) {
  std::ifstream f("/proc/thread-self/net/dev");  // this thread's namespace
  std::string line;
  while (std::getline(f, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string dev = line.substr(0, colon);
    dev.erase(0, dev.find_first_not_of(' '));
    if (dev != name) continue;
    std::istringstream fields(line.substr(colon + 1));
    uint64_t bytes = 0, packets = 0;
    fields >> bytes >> packets;
    return packets;
  }
  return 0;
}

// A TCP connection made by hand through the interface to a listener on its
// address (10.9.0.2:40000 → 10.9.0.1:5201), in the caller's namespace: Open
// brings the device up and completes the handshake; Segments makes data
// segments of 1000 bytes (the last with PSH) in buffers with room in front;
// Received reads what the listener's socket got. Call Open under ASSERT_NO_FATAL_FAILURE.
struct HandMadeTcp {
  using TcpSpec = testing::TcpSpec;
  static constexpr size_t kAt = 16;  // where packets sit in their buffers
  std::unique_ptr<TUNDevice> dev;
  std::string name;
  int listener = -1;
  TcpSpec spec;
  std::vector<std::vector<uint8_t>> bufs;
  std::string want;

  ~HandMadeTcp() {
    if (listener >= 0) close(listener);
  }
  void Write(const std::vector<uint8_t>& p) {
    std::vector<uint8_t> buf(kAt + p.size());
    std::memcpy(buf.data() + kAt, p.data(), p.size());
    ASSERT_TRUE(dev->Write(buf.data(), p.size(), kAt).ok());
  }
  void Open() {
    auto made = CreateTUN("utun", 0);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    dev = std::move(*made);
    name = *dev->Name();
    SetUpWithAddress(name, "10.9.0.1");
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5201);
    inet_pton(AF_INET, "10.9.0.1", &sa.sin_addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    spec.flags = testing::kSyn;
    spec.payload = 0;
    spec.window = 65535;
    Write(MakeTcp(spec));
    uint32_t isn = 0;
    std::vector<uint8_t> in(70000);
    for (int i = 0; i < 50 && isn == 0; ++i) {
      auto r = dev->Read(in.data(), in.size(), kAt);
      ASSERT_TRUE(r.ok());
      const uint8_t* p = in.data() + kAt;
      if (*r >= 40 && p[0] == 0x45 && p[9] == 6 && p[33] == (testing::kSyn | testing::kAck)) isn = LoadBE32(p + 24);
    }
    ASSERT_NE(isn, 0u) << "no SYN-ACK";
    spec.flags = testing::kAck;
    spec.seq = 1001;
    spec.ack = isn + 1;
    spec.id = 2;
    Write(MakeTcp(spec));
  }
  void Segments(int n) {
    for (int i = 0; i < n; ++i) {
      spec.id = static_cast<uint16_t>(3 + i);
      spec.payload = 1000;
      spec.fill = static_cast<uint8_t>(i * 31);
      spec.flags = i == n - 1 ? (testing::kAck | testing::kPsh) : testing::kAck;
      auto p = MakeTcp(spec);
      want.append(p.begin() + 40, p.end());
      spec.seq += 1000;
      bufs.emplace_back(kAt + p.size());
      std::memcpy(bufs.back().data() + kAt, p.data(), p.size());
    }
  }
  std::vector<OutPacket> Packets(const std::vector<int>& which) {
    std::vector<OutPacket> out;
    for (int i : which) out.push_back({bufs[i].data(), bufs[i].size() - kAt, kAt});
    return out;
  }
  std::string Received() {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) return "";
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char chunk[4096];
    while (got.size() < want.size()) {
      ssize_t n = recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    close(c);
    return got;
  }
};

// The data segments written as one batch arrive as one large segment, and
// the socket reads their bytes in order.
TEST(Tun, JoinedSegmentsReachALocalSocketAsOneWrite) {
  if (!CanRun()) GTEST_SKIP() << "needs root and /dev/net/tun";
  using namespace testing;
  bool ran = InFreshNetns([&] {
    HandMadeTcp tcp;
    ASSERT_NO_FATAL_FAILURE(tcp.Open());
    tcp.Segments(8);
    TUNDevice& dev = *tcp.dev;
    uint64_t before = RxPackets(tcp.name);
    WriteCounters counted = dev.Counters();
    Error err;
    EXPECT_EQ(dev.WriteBatch(tcp.Packets({0, 1, 2, 3, 4, 5, 6, 7}), err), 0u) << err.Text();
    EXPECT_EQ(RxPackets(tcp.name) - before, 1u) << "one large segment";
    // The counters see one system call carrying the eight packets' payload
    // behind one set of headers.
    WriteCounters now = dev.Counters();
    EXPECT_EQ(now.writes - counted.writes, 1u);
    EXPECT_EQ(now.packets - counted.packets, 8u);
    EXPECT_EQ(now.bytes - counted.bytes, kVnetHeaderSize + 40 + 8000);
    EXPECT_EQ(now.joinedWrites - counted.joinedWrites, 1u);
    EXPECT_EQ(now.joinedPackets - counted.joinedPackets, 8u);
    EXPECT_EQ(now.joinedBytes - counted.joinedBytes, now.bytes - counted.bytes);
    EXPECT_EQ(counted.joinedWrites, 0u) << "the handshake's packets went one by one";
    std::string got = tcp.Received();
    EXPECT_EQ(got.size(), tcp.want.size());
    EXPECT_TRUE(got == tcp.want);
  });
  if (!ran) GTEST_SKIP() << "no network namespaces";
}

// Segments of a run still open at the end of a batch can be held back and
// written with the next batch, as one large segment; more than the limit
// allows, or a run PSH ended, goes out at once. The socket reads every byte
// in order.
TEST(Tun, HeldSegmentsGoWithTheNextBatch) {
  if (!CanRun()) GTEST_SKIP() << "needs root and /dev/net/tun";
  using namespace testing;
  bool ran = InFreshNetns([&] {
    HandMadeTcp tcp;
    ASSERT_NO_FATAL_FAILURE(tcp.Open());
    tcp.Segments(8);
    TUNDevice& dev = *tcp.dev;
    uint64_t before = RxPackets(tcp.name);
    WriteCounters counted = dev.Counters();
    Error err;
    std::vector<uint32_t> held;
    EXPECT_EQ(dev.WriteBatchHolding(tcp.Packets({0, 1, 2, 3}), err, 64, held), 0u) << err.Text();
    EXPECT_EQ(held, (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(dev.Counters().writes, counted.writes) << "nothing written yet";
    // Six open packets, a limit of three: all go now, joined.
    EXPECT_EQ(dev.WriteBatchHolding(tcp.Packets({0, 1, 2, 3, 4, 5}), err, 3, held), 0u) << err.Text();
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(dev.WriteBatchHolding(tcp.Packets({6, 7}), err, 64, held), 0u) << err.Text();
    EXPECT_TRUE(held.empty()) << "PSH closed the run";
    EXPECT_EQ(RxPackets(tcp.name) - before, 2u) << "two large segments";
    WriteCounters now = dev.Counters();
    EXPECT_EQ(now.writes - counted.writes, 2u);
    EXPECT_EQ(now.joinedPackets - counted.joinedPackets, 8u);
    std::string got = tcp.Received();
    EXPECT_EQ(got.size(), tcp.want.size());
    EXPECT_TRUE(got == tcp.want);
  });
  if (!ran) GTEST_SKIP() << "no network namespaces";
}

// The kernel's own large segment read piece by piece: a try-read gives what
// is there without waiting, and segments it leaves over make the next wait
// return at once (were they missed, the wait would run its full minute),
// until the bytes sent have all been read, in order.
TEST(Tun, SegmentsLeftByATryReadEndTheNextWait) {
  if (!CanRun()) GTEST_SKIP() << "needs root and /dev/net/tun";
  bool ran = InFreshNetns([&] {
    HandMadeTcp tcp;
    ASSERT_NO_FATAL_FAILURE(tcp.Open());
    TUNDevice& dev = *tcp.dev;
    // Nothing else on the interface (no IPv6 solicitations) to end a wait.
    std::ofstream("/proc/sys/net/ipv6/conf/" + tcp.name + "/disable_ipv6") << "1";
    int c = accept(tcp.listener, nullptr, nullptr);
    ASSERT_GE(c, 0);
    constexpr size_t kAt = HandMadeTcp::kAt;
    std::vector<std::vector<uint8_t>> room(2, std::vector<uint8_t>(70000));
    uint8_t* bufs[2] = {room[0].data(), room[1].data()};
    size_t sizes[2];
    for (int i = 0; i < 100; ++i) {  // whatever the interface sent so far
      auto n = dev.TryReadBatchPartial(bufs, room[0].size(), kAt, sizes, {});
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
    }
    // Within the first window (the hand-made SYN gives the default segment
    // size): sent at once, as one large segment where the kernel offloads.
    std::string sent(2000, 0);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
    ASSERT_EQ(send(c, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    std::string got;
    auto take = [&] {
      auto n = dev.TryReadBatchPartial(bufs, room[0].size(), kAt, sizes, {});
      ASSERT_TRUE(n.ok()) << n.error().Text();
      for (size_t k = 0; k < *n; ++k) {
        const uint8_t* p = bufs[k] + kAt;
        if (sizes[k] < 40 || p[0] != 0x45 || p[9] != 6) continue;  // not ours
        size_t ihl = (p[0] & 0xf) * 4, doff = (p[ihl + 12] >> 4) * 4;
        got.append(reinterpret_cast<const char*>(p + ihl + doff), sizes[k] - ihl - doff);
      }
    };
    ASSERT_NO_FATAL_FAILURE(take());
    ASSERT_GT(got.size(), 0u);
    // All of it acknowledged at once: no probe or retransmission comes to
    // end a wait, only what is left over.
    tcp.spec.flags = testing::kAck;
    tcp.spec.payload = 0;
    tcp.spec.ack += static_cast<uint32_t>(sent.size());
    tcp.spec.id = 100;
    ASSERT_NO_FATAL_FAILURE(tcp.Write(MakeTcp(tcp.spec)));
    for (int i = 0; i < 100 && got.size() < sent.size(); ++i) {
      auto woken = dev.WaitReadable(std::chrono::minutes(1));
      ASSERT_TRUE(woken.ok());
      ASSERT_TRUE(*woken);
      ASSERT_NO_FATAL_FAILURE(take());
    }
    EXPECT_TRUE(got == sent) << got.size() << " bytes of " << sent.size();
    close(c);
  });
  if (!ran) GTEST_SKIP() << "no network namespaces";
}

}  // namespace
}  // namespace qv::tun
