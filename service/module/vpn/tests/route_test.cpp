/*
 * Pins down the text forms that tunnel setup and repair rely on: routes, tunnel and service names,
 * and the JSON of VPNConfig. The inputs are fixed strings, and nothing on the machine is changed.
 */
#include "qv/vpn/route.h"

#include <gtest/gtest.h>

#include "qv/vpn/repair_record.h"

namespace qv::vpn {
namespace {

TEST(ParseRoute, AcceptsPrefixesAndSkipsMalformedOnes) {
  // An address without a prefix becomes a host route, and IPv6 text is shortened while its host
  // bits stay: fd00:0::1/64 gives fd00::1. 264 is listed because it would pass as 8 if it were cut
  // to one byte before the range check.
  struct Case {
    const char* in;
    bool ok;
    std::string net;
    int mask;
  } cases[] = {
      {"10.1.0.0/16", true, "10.1.0.0", 16},
      {"10.1.2.3", true, "10.1.2.3", 32},
      {"fd00:0::1/64", true, "fd00::1", 64},
      {"::/0", true, "::", 0},
      {"10.1.0.0/x", false, "", 0},
      {"/300", false, "", 0},
      {"10.0.0.0/33", false, "", 0},
      {"fd00::/129", false, "", 0},
      {"10.0.0.0/", false, "", 0},
      {"10.0.0.0/-1", false, "", 0},
      {"10.0.0.0/264", false, "", 0},
      {"host.example/24", false, "", 0},
      {"1.2.3.4; reboot", false, "", 0},
  };
  for (auto& c : cases) {
    auto r = ParseRoute(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(r->Network, c.net) << c.in;
      EXPECT_EQ(r->Mask, c.mask) << c.in;
    }
  }
  // 20 bits are two full bytes and four bits of the third: 255.255.240.0.
  EXPECT_EQ((Route{"0.0.0.0", 20, false}).GetIpv4Mask(), "255.255.240.0");
  EXPECT_EQ((Route{"0.0.0.0", 0, false}).GetIpv4Mask(), "0.0.0.0");
}

TEST(Validators, NamesThatReachShellLines) {
  EXPECT_TRUE(ValidTunName("utun3"));
  // A number must follow "utun", and nothing may follow the number, not even a newline.
  for (const char* bad : {"utun", "utun3;x", "eth0", "utun 3", "utun3\n"}) EXPECT_FALSE(ValidTunName(bad)) << bad;
  EXPECT_TRUE(ValidServiceID("0A1B2C3D-4E5F-6789-ABCD-EF0123456789"));
  // A service id also becomes one part of a store key, so a slash is refused along with spaces and
  // shell characters.
  for (const char* bad : {"", "a b", "x/DNS", "$(id)", "a\nb"}) EXPECT_FALSE(ValidServiceID(bad)) << bad;
}

TEST(VPNConfig, RoundTripsWithKeyOrderAndNulls) {
  VPNConfig c;
  c.Mode = 1;
  c.TunName = "utun4";
  c.ProtectedRoute = {{"203.0.113.5", 32, false}};
  c.DNS = {"10.9.0.53"};
  c.DNSMode = 1;
  std::string json = c.ToJSON();
  // The comparison is exact, so key order and spelling, "PrimaryServic" included, are part of the
  // format. The empty UserDns is written as null and must read back as an empty list.
  EXPECT_EQ(json,
            R"({"Mode":1,"TunName":"utun4","PrimaryServic":"","ProtectedRoute":[{"Network":"203.0.113.5","Mask":32,)"
            R"("IPv6":false}],"DNS":["10.9.0.53"],"UserDns":null,"IsIPv6":false,"DNSMode":1})");
  auto back = ParseVPNConfig(json);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ProtectedRoute, c.ProtectedRoute);
  EXPECT_TRUE(back->UserDns.empty());
  EXPECT_EQ(back->DNSMode, 1);
  for (const char* bad : {"{", "[]", R"({"Mode":"x"})", R"({"DNS":[1]})", R"({"ProtectedRoute":[{"Network":"a","Mask":300}]})"})
    EXPECT_FALSE(ParseVPNConfig(bad).ok()) << bad;
}

}  // namespace
}  // namespace qv::vpn
