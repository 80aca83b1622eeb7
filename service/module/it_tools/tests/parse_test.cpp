/*
 * Feeds fixed text to the readers of tool output and compares the values they return. No tool runs
 * and the tests share no state, so they need neither root nor a fake tool root. Most inputs mix
 * well-formed text with broken text, because a reader has to skip or refuse what it can't parse
 * and still return a result.
 */
#include <gtest/gtest.h>

#include "qv/it_tools/it_tools.h"
#include "qv/it_tools/parse.h"
#include "qv/it_tools/run.h"

namespace qv::it_tools {
namespace {

// What a Mac prints for "netstat -nr -f inet" and "-f inet6".
constexpr const char* kInet = R"(Routing tables

Internet:
Destination        Gateway            Flags           Netif Expire
default            192.168.1.1        UGScg             en0       
10.8               10.8.0.1           UGSc            utun3       
127                127.0.0.1          UCS               lo0       
127.0.0.1          127.0.0.1          UH                lo0       
169.254            link#6             UCS               en0      !
192.168.1          link#6             UCS               en0      !
192.168.1.1/32     link#6             UCS               en0      !
192.168.1.128/25   192.168.1.1        UGSc              en0       
224.0.0/4          link#6             UmCS              en0      !
1.2.3.4.5          link#6             UCS               en0       
10.1/99            link#6             UCS               en0       
short line
)";

constexpr const char* kInet6 = R"(Routing tables

Internet6:
Destination                             Gateway                                 Flags           Netif Expire
default                                 fe80::%utun0                            UGcIg           utun0       
::1                                     ::1                                     UHL               lo0       
fe80::%lo0/64                           fe80::1%lo0                             UcI               lo0       
fe80::1%lo0                             link#1                                  UHLI              lo0       
2001:db8::/64                           link#6                                  UCI               en0       
)";

TEST(Routes, MacOSTablesBecomeRows) {
  std::vector<Route> want4 = {
      {"default", "0.0.0.0", "192.168.1.1", "en0"},
      {"10.8.0.0", "255.255.0.0", "10.8.0.1", "utun3"},
      {"127.0.0.0", "255.0.0.0", "127.0.0.1", "lo0"},
      {"127.0.0.1", "255.255.255.255", "127.0.0.1", "lo0"},
      {"169.254.0.0", "255.255.0.0", "link#6", "en0"},
      {"192.168.1.0", "255.255.255.0", "link#6", "en0"},
      {"192.168.1.1", "255.255.255.255", "link#6", "en0"},
      {"192.168.1.128", "255.255.255.128", "192.168.1.1", "en0"},
      {"224.0.0.0", "240.0.0.0", "link#6", "en0"},
  };
  EXPECT_EQ(ParseRoutes(kInet, false), want4);
  // For IPv6 the mask column holds the prefix length as text: 128 for a bare address, 0 for the
  // default route. The scope stays with the address, so fe80::%lo0/64 splits into fe80::%lo0 and
  // 64.
  std::vector<Route> want6 = {
      {"default", "0", "fe80::%utun0", "utun0"},
      {"::1", "128", "::1", "lo0"},
      {"fe80::%lo0", "64", "fe80::1%lo0", "lo0"},
      {"fe80::1%lo0", "128", "link#1", "lo0"},
      {"2001:db8::", "64", "link#6", "en0"},
  };
  EXPECT_EQ(ParseRoutes(kInet6, true), want6);
  EXPECT_TRUE(ParseRoutes("", false).empty());
  // Five fields, as many as a full row has, so counting columns would not be enough to refuse it.
  EXPECT_TRUE(ParseRoutes("\xff\xfe garbage \x01 a b\n", false).empty());
}

// Status is 1 for "active" and 2 for everything else here, including utun3, which is UP and
// RUNNING but prints no status line.
TEST(IfconfigReaders, StatusAndKind) {
  struct Case {
    const char* out;
    int status;
    std::string type;
  } cases[] = {
      {"en0: flags=8863<UP>\n\tether a4:83:e7:00:00:01\n\tstatus: active\n\ttype: Wi-Fi\n", 1, "Wi-Fi"},
      {"en1: flags=8822<BROADCAST>\n\tstatus: inactive\n\ttype: Ethernet\n", 2, "Ethernet"},
      {"utun3: flags=8051<UP,POINTOPOINT,RUNNING>\n\tinet6 fe80::1%utun3 prefixlen 64\n", 2, ""},
      {"", 2, ""},
      {"\ttype:\n", 2, ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(IfconfigStatus(c.out), c.status) << c.out;
    EXPECT_EQ(IfconfigType(c.out), c.type) << c.out;
  }
}

TEST(ScutilReader, NameserversInOrderWithRepeats) {
  const char* out =
      "DNS configuration\n\nresolver #1\n  nameserver[0] : 192.168.1.1\n  nameserver[1] : fe80::1%en0\n"
      "  if_index : 6 (en0)\n\nresolver #2\n  nameserver[0] : 192.168.1.1\n  nameserver[1]\n";
  // Repeats across resolvers stay, and a nameserver line without a value still takes its place as
  // an empty entry.
  EXPECT_EQ(ScutilNameservers(out), (std::vector<std::string>{"192.168.1.1", "fe80::1%en0", "192.168.1.1", ""}));
}

// The first interface line decides, so utun3 wins over en0. A name that breaks the rules yields an
// empty result, not a shortened name.
TEST(RouteGet, InterfaceIsTakenOnlyWhenItIsAName) {
  struct Case {
    const char* out;
    std::string want;
  } cases[] = {
      {"   route to: default\n    gateway: 192.168.1.1\n  interface: en0\n", "en0"},
      {"  interface: utun3\n  interface: en0\n", "utun3"},
      {"  interface: -rf\n", ""},
      {"  interface: en0;reboot\n", ""},
      {"  interface: $(id)\n", ""},
      {"  interface:\n", ""},
      {"route: writing to routing socket: not in table\n", ""},
  };
  for (auto& c : cases) EXPECT_EQ(RouteGetInterface(c.out), c.want) << c.out;
}

TEST(InterfaceNames, Validity) {
  for (const char* ok : {"en0", "utun3", "bridge100", "veth-a.1", "lo0"}) EXPECT_TRUE(ValidInterfaceName(ok)) << ok;
  // The hex digits make 16 characters, one over the limit of 15; the last name holds a UTF-8
  // letter, whose bytes are not ASCII alphanumerics.
  for (const char* bad : {"", "-v", "en0 en1", "a/b", "a;b", "0123456789abcdef", "e\xc3\xa9"})
    EXPECT_FALSE(ValidInterfaceName(bad)) << bad;
}

TEST(Services, DecodeWithKeysInAnyCaseAndRefuseWrongKinds) {
  // "devicename" and "TYPE" must still fill DeviceName and InterfaceType. The unknown key "extra"
  // is ignored, and the empty object counts as a service with empty fields.
  auto list = ParseServiceInfos(R"([{"service": {"UserDefinedName": "Wi-Fi"},
      "interface": {"devicename": "en0", "TYPE": "IEEE80211", "UserDefinedName": "Wi-Fi"},
      "setup_ipv4": {"ConfigMethod": "DHCP"}, "state_ipv4": {"Router": "192.168.1.1"},
      "state_dns": {"ServerAddresses": ["192.168.1.1"]}, "extra": 1}, {}])");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ServiceName, "Wi-Fi");
  EXPECT_EQ(list[0].DeviceName, "en0");
  EXPECT_EQ(list[0].InterfaceType, "IEEE80211");
  EXPECT_EQ(list[0].SetupIPv4.ConfigMethod, "DHCP");
  EXPECT_EQ(list[0].StateIPv4.Router, "192.168.1.1");
  EXPECT_EQ(list[0].StateDNS.ServerAddresses, std::vector<std::string>{"192.168.1.1"});
  EXPECT_TRUE(list[1].DeviceName.empty());
  // One value of the wrong kind empties the whole list, as does text that is no JSON array.
  for (const char* bad : {"", "{}", "[1]", R"([{"interface": {"DeviceName": 5}}])",
                          R"([{"setup_dns": {"ServerAddresses": "1.1.1.1"}}])", R"([{"service": []}])", "[{\"a\""})
    EXPECT_TRUE(ParseServiceInfos(bad).empty()) << bad;
}

TEST(Signal, LevelsFromRssi) {
  struct Case {
    // The pairs -55/-56 and -68/-69 pin both edges between levels. An rssi of 0 gives level 0,
    // although it is numerically above -40.
    int rssi, level;
  } cases[] = {{0, 0}, {-40, 3}, {-55, 3}, {-56, 2}, {-68, 2}, {-69, 1}, {-90, 1}};
  for (auto c : cases) EXPECT_EQ(SignalLevel(c.rssi), c.level) << c.rssi;
}

}  // namespace
}  // namespace qv::it_tools
