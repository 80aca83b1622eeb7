#include "qv/wireguard/allowedips.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <random>

namespace qv::allowedips {
namespace {

// Distinct peer handles without real peers behind them.
std::array<int, 8> g_slots;
PeerPtr P(int i) { return PeerPtr(std::shared_ptr<void>(), reinterpret_cast<wireguard::Peer*>(&g_slots[i])); }

std::array<uint8_t, 4> V4(const char* s) {
  std::array<uint8_t, 4> a{};
  inet_pton(AF_INET, s, a.data());
  return a;
}
std::array<uint8_t, 16> V6(const char* s) {
  std::array<uint8_t, 16> a{};
  inet_pton(AF_INET6, s, a.data());
  return a;
}

TEST(AllowedIPs, LongestPrefixWinsAndRemovalKeepsOthers) {
  AllowedIPs t;
  t.Insert(V4("10.0.0.0"), 8, P(0));
  t.Insert(V4("10.1.0.0"), 16, P(1));
  t.Insert(V4("10.128.0.0"), 16, P(3));
  EXPECT_EQ(t.LookupIPv4(V4("10.1.2.3")), P(1));
  EXPECT_EQ(t.LookupIPv4(V4("10.2.0.1")), P(0));
  EXPECT_EQ(t.LookupIPv4(V4("11.0.0.1")), nullptr);
  t.RemoveByPeer(P(0).get());
  EXPECT_EQ(t.LookupIPv4(V4("10.1.2.3")), P(1));
  EXPECT_EQ(t.LookupIPv4(V4("10.128.1.1")), P(3));
  EXPECT_EQ(t.LookupIPv4(V4("10.2.0.1")), nullptr);
}

TEST(AllowedIPs, DefaultRoutesFamiliesAndReinsert) {
  AllowedIPs t;
  t.Insert(V4("0.0.0.0"), 0, P(0));
  t.Insert(V6("::"), 0, P(0));
  EXPECT_EQ(t.LookupIPv4(V4("203.0.113.9")), P(0));
  EXPECT_EQ(t.LookupIPv6(V6("2001:db8::1")), P(0));
  AllowedIPs u;
  u.Insert(V4("10.0.0.0"), 8, P(1));
  EXPECT_EQ(u.LookupIPv6(V6("::ffff:10.0.0.1")), nullptr);  // a mapped address never meets IPv4 entries
  u.Insert(V4("10.0.0.0"), 8, P(2));
  EXPECT_EQ(u.LookupIPv4(V4("10.9.9.9")), P(2));
  EXPECT_TRUE(u.EntriesForPeer(P(1).get()).empty());
  u.Insert(V4("10.1.2.3"), 16, P(4));
  u.Insert(V6("2001:db8::5"), 64, P(4));
  auto nets = u.EntriesForPeer(P(4).get());
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[0].ip, (std::vector<uint8_t>{10, 1, 0, 0}));
  EXPECT_EQ(nets[0].mask, (std::vector<uint8_t>{255, 255, 0, 0}));
  EXPECT_EQ(nets[1].ip.size(), 16u);
  u.Reset();
  EXPECT_EQ(u.LookupIPv4(V4("10.1.2.3")), nullptr);
}

TEST(AllowedIPs, CommonBits) {
  EXPECT_EQ(CommonBits(V4("10.0.0.0"), V4("10.0.0.0")), 32u);
  EXPECT_EQ(CommonBits(V4("128.0.0.0"), V4("0.0.0.0")), 0u);
  EXPECT_EQ(CommonBits(V6("::1"), V6("::")), 127u);
  EXPECT_EQ(CommonBits(V6("::"), V6("::")), 128u);
  EXPECT_EQ(CommonBits(V6("8000::"), V6("::")), 0u);
  EXPECT_EQ(CommonBits(V6("0:0:0:1::"), V6("::")), 63u);
}

// Against a plain list searched for the longest prefix.
template <size_t N>
void Differential(std::mt19937& rng) {
  struct Entry {
    std::array<uint8_t, N> ip;
    unsigned cidr;
    int peer;
  };
  auto covers = [](const Entry& e, const std::array<uint8_t, N>& a) {
    for (unsigned i = 0; i < e.cidr; ++i) {
      int bit = 7 - static_cast<int>(i % 8);
      if (((e.ip[i / 8] >> bit) & 1) != ((a[i / 8] >> bit) & 1)) return false;
    }
    return true;
  };
  // Addresses from a narrow pool so that prefixes overlap often.
  auto addr = [&] {
    std::array<uint8_t, N> a{};
    for (auto& b : a) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : (rng() % 3));
    return a;
  };
  AllowedIPs t;
  std::vector<Entry> list;
  for (int round = 0; round < 3000; ++round) {
    int op = static_cast<int>(rng() % 10);
    if (op < 6) {
      Entry e{addr(), static_cast<unsigned>(rng() % (N * 8 + 1)), static_cast<int>(rng() % 6)};
      t.Insert(e.ip, e.cidr, P(e.peer));
      std::erase_if(list, [&](const Entry& o) { return o.cidr == e.cidr && covers(o, e.ip) && covers(e, o.ip); });
      list.push_back(e);
    } else if (op == 6) {
      int peer = static_cast<int>(rng() % 6);
      t.RemoveByPeer(P(peer).get());
      std::erase_if(list, [&](const Entry& o) { return o.peer == peer; });
    } else {
      auto a = addr();
      int want = -1;
      unsigned best = 0;
      for (const auto& e : list)
        if (covers(e, a) && (want < 0 || e.cidr >= best)) want = e.peer, best = e.cidr;
      PeerPtr got;
      if constexpr (N == 4) got = t.LookupIPv4(a); else got = t.LookupIPv6(a);
      ASSERT_EQ(got, want < 0 ? nullptr : P(want)) << "round " << round;
      // The check without a reference agrees, for the match and another peer.
      for (int peer : {want, static_cast<int>(rng() % 6)}) {
        if (peer < 0) continue;
        bool routes;
        if constexpr (N == 4) routes = t.RoutesToIPv4(a, P(peer).get()); else routes = t.RoutesToIPv6(a, P(peer).get());
        ASSERT_EQ(routes, peer == want) << "round " << round << " peer " << peer;
      }
    }
  }
}

TEST(AllowedIPs, RandomizedAgainstLinearList) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 20; ++i) {
    Differential<4>(rng);
    Differential<16>(rng);
  }
}

}  // namespace
}  // namespace qv::allowedips
