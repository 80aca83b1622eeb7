// Golden wire encodings of the desktop-client interface. The bytes are
// written out by hand from the field numbers, so a renumbered or retyped field
// shows up here even when both ends are generated from the same schema.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "proto/quorvane.pb.h"
#include "test_util.h"

namespace {

using google::protobuf::Message;
using qv::prototest::NewMessage;

enum class Way { kBoth, kDecodeOnly };

struct Golden {
  const char* type;  // message name in package server
  const char* text;  // the message in text form
  const char* hex;   // its encoding; blanks are for reading only
  Way way = Way::kBoth;
};

// clang-format off
const std::vector<Golden> kGolden = {
  // Zero values are not written.
  {"CodeResponse", "", ""},
  {"CodeResponse", R"(code: 0 message: "")", ""},
  {"ProxyInfo", "proxyEnable: false vpnEnable: false", ""},
  {"VpnStatusInfo", "status: Disconnected mode: Split", ""},
  {"InstallTaskInfoResponse", "status: Installing", ""},
  {"DeviceRuntimeStats", "cpuPercent: 0 memPercent: 0", ""},
  {"WiFiStatusData", R"(connected: false ssid: "" channel: 0)", ""},
  {"SetCookiesRequest", "", ""},
  {"LogoutRequest", R"(code: "")", ""},
  {"SoftwareAlarmData", "", ""},
  {"ProcessAlarmData", "", ""},
  {"CheckWiFiGuideRequest", "", ""},
  {"WiFiRemoveRequest", "", ""},
  {"VpnListResponse", "", ""},
  {"ConnectVpnRequest", R"(server: 0 mode: Split otp: "" zone: "")", ""},
  {"ChangeVpnModeRequest", "", ""},
  // Plain values and the numbering of each message.
  {"CodeResponse", R"(code: -3002 message: "vpn")",
   "08 c6 e8 ff ff ff ff ff ff ff 01  1a 03 76706e"},
  {"ConnectVpnRequest", R"(server: 2 mode: Full otp: "123456" zone: "cn")",
   "08 02  10 01  1a 06 313233343536  22 02 636e"},
  {"ChangeVpnModeRequest", "mode: Full", "08 01"},
  {"VpnItemInfo", R"(id: 1 name: "n" delay: 30 icon: "i" displayName: "d" mode: 1)",
   "08 01  12 01 6e  18 1e  22 01 69  2a 01 64  30 01"},
  {"VpnListResponse", R"(code: 1 message: "ok" splitList { id: 1 } fullList { id: 2 })",
   "08 01  1a 02 6f6b  22 02 0801  2a 02 0802"},
  {"ProxyInfo", "proxyEnable: true vpnEnable: true", "08 01  10 01"},
  {"HttpRequest", R"(url: "u" method: "GET" data: "d")", "0a 01 75  12 03 474554  22 01 64"},
  {"SetupInfo", R"(app { version: "2" } deviceId: "d" sys { version: "v" })",
   "42 03 0a0132  4a 01 64  52 03 0a0176"},
  {"SystemInfo", R"(version: "1" hostName: "h" brand: "b" model: "m" mac: "a")",
   "0a 01 31  1a 01 68  22 01 62  2a 01 6d  32 01 61"},
  {"CookieRequest", R"(name: "a" secure: false httpOnly: false SameSite: 0)", "0a 01 61"},
  // expires is 64 bits wide: 4102444800 needs five varint bytes.
  {"CookieRequest", "expires: 4102444800 maxAge: -1 secure: true httpOnly: true SameSite: 2",
   "28 80 ae 99 a4 0f  30 ff ff ff ff ff ff ff ff ff 01  38 01  40 01  48 02"},
  {"SetCookiesRequest", R"(cookies { name: "a" } cookies { })", "0a 03 0a0161  0a 00"},
  {"LogoutRequest", R"(code: "x")", "0a 01 78"},
  {"CompanyInfoRequest", R"(code: "c" enableSelfSigned: true enablePublicKey: true publicKey: "k")",
   "0a 01 63  20 01  30 01  3a 01 6b"},
  {"SecurityItemInfo", R"(title: "t" level: Zero need_manual: true)", "0a 01 74  38 01"},
  {"SecurityItemInfo", "level: High repairable: true", "18 03  30 01"},
  {"SecurityFixRequest", R"(type: "ty")", "12 02 7479"},
  {"SoftwareInfo", R"(software_id: "i" software_name: "n" level: Low)",
   "12 01 69  1a 01 6e  28 01"},
  {"ProcessInfo", R"(process_name: "p" level: Medium path: "/x")", "0a 01 70  18 02  22 02 2f78"},
  {"InstallTaskInfoResponse", "status: Failed", "18 02"},
  {"InstallSoftwareRequest", R"(version: "1" installDir: "/A")", "32 01 31  4a 02 2f41"},
  {"GetInstallTaskInfoRequest", R"(version: "1" enableInstallCheck: true)", "12 01 31  30 01"},
  {"InstalledSoftwareItemInfo", R"(installTime: 1700000000 path: "/p")",
   "28 80 e2 cf aa 06  32 02 2f70"},
  // A present but empty message field is written with length 0 and read back
  // as present.
  {"InstallSoftwareRequest", "silentInstallArg { }", "3a 00"},
  {"InstallSoftwareRequest", R"(installDirArg { arg: "-d" index: 2 })", "42 06 0a022d64 1002"},
  {"DeviceInfo", "vpn { }", "22 00"},
  {"DeviceInfo", "vpn { status: Disconnected }", "22 00"},
  {"DeviceInfo", R"(osVersion: "14" interfaces { dhcp: true } routes { interface: "en0" } vpn { status: Connected dns: "1.1.1.1" })",
   "0a 02 3134  12 02 6001  1a 05 2203656e30  22 0b 0802 2207312e312e312e31"},
  {"InterfaceInfo", R"(ipv4: "a" ipv4: "b" signal: -60 gateway: "g" dns: "d")",
   "22 01 61  22 01 62  40 c4 ff ff ff ff ff ff ff ff 01  52 01 67  5a 01 64"},
  {"DiagnoseRequest", R"(url: "u")", "12 01 75"},
  {"WiFiDisconnectRequest", R"(ssid: "s")", "12 01 73"},
  {"WiFiConnectRequest", R"(ssid: "s" type: "t" username: "u" password: "p" isHiddenPassword: true netAccessType: 2)",
   "0a 01 73  12 01 74  1a 01 75  22 01 70  28 01  30 02"},
  {"ConfigWiredRequest", R"(username: "u" password: "p" isHiddenPassword: true netAccessType: 2 trustedServerNames: "s")",
   "1a 01 75  22 01 70  28 01  30 02  3a 01 73"},
  {"CheckWiFiGuideRequest", R"(ssids: "a" ssids: "b")", "12 01 61  12 01 62"},
  {"WiFiRemoveRequest", R"(ssids: "a")", "12 01 61"},
  {"DeviceRuntimeStats", "cpuPercent: 1.5 memPercent: 0.25", "0d 0000c03f  15 0000803e"},
  {"SetDNSRequest", R"(type: 1 ip: "8.8.8.8")", "08 01  12 07 382e382e382e38"},
  {"DNSWebsiteDelayItem", R"(name: "n" delay: 5)", "0a 01 6e  18 05"},
  {"DNSRecommendItem", R"(delay: 5 websites { delay: 7 })", "18 05  22 02 1807"},
  // Reply numberings: code 1 / message 3 / data 4.
  {"VpnStatusResponse", R"(code: 1 message: "m" data { upSpeed: "1" })",
   "08 01  1a 01 6d  22 03 1a0131"},
  {"HttpResponse", R"(code: 1 message: "m" data: "d")", "08 01  1a 01 6d  22 01 64"},
  {"SetupResponse", R"(code: 1 message: "m" data { })", "08 01  1a 01 6d  22 00"},
  {"SecurityResponse", R"(code: 1 message: "m" data { } data { type: "t" })",
   "08 01  1a 01 6d  22 00  22 03 120174"},
  {"DeviceInfoResponse", R"(code: 1 message: "m" data { })", "08 01  1a 01 6d  22 00"},
  {"DNSRecommendResponse", R"(code: 1 message: "m" data { enable: true })",
   "08 01  1a 01 6d  22 02 0801"},
  // code 1 / message 2 / data 3.
  {"SoftwareAlarmResponse", R"(code: 1 message: "m" data { })", "08 01  12 01 6d  1a 00"},
  {"ProcessAlarmResponse", R"(code: 1 message: "m" data { forbidden_list { sign: "s" } })",
   "08 01  12 01 6d  1a 05 1203120173"},
  {"SecurityModuleResponse", R"(code: 1 message: "m" data { enableProcess: true })",
   "08 01  12 01 6d  1a 02 1801"},
  {"InstalledSoftwareResponse", R"(code: 1 message: "m" data { })", "08 01  12 01 6d  1a 00"},
  // code 1 / no message / data 4, and data 3.
  {"NetworkInfoResponse", R"(code: 1 data { status: 1 dns: "d" })", "08 01  22 05 0801 1a0164"},
  {"WiFiStatusResponse", "code: 1 data { connected: true channel: 11 }", "08 01  1a 04 0801 280b"},
  {"NotificationResponse", R"(code: 1 data { payload: "p" })", "08 01  1a 03 0a0170"},
  // Enums are open: numbers outside the list are kept as numbers.
  {"VpnStatusInfo", "status: 7", "08 07"},
  {"InstallTaskInfoResponse", "status: 9", "18 09"},
  // Numbers the schema does not define are skipped by readers.
  {"SecurityFixRequest", R"(type: "ty")", "0a 03 787878  12 02 7479", Way::kDecodeOnly},
  {"DiagnoseRequest", "", "0a 01 75", Way::kDecodeOnly},
  {"WiFiDisconnectRequest", "", "0a 01 73", Way::kDecodeOnly},
  {"ConnectVpnRequest", "server: 3", "08 03  78 05  82 01 00", Way::kDecodeOnly},
  {"EmptyRequest", "", "08 01  12 01 61", Way::kDecodeOnly},
};
// clang-format on

std::string FromHex(const std::string& hex) {
  std::string digits, out;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string ToHex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

void PrintTo(const Golden& g, std::ostream* os) { *os << g.type << " {" << g.text << "}"; }

class WireGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(WireGolden, EncodesAndDecodes) {
  const Golden& g = GetParam();
  auto want = NewMessage(g.type);
  ASSERT_NE(want, nullptr) << g.type;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(g.text, want.get())) << g.text;

  const std::string bytes = FromHex(g.hex);
  if (g.way == Way::kBoth) {
    std::string wrote;
    ASSERT_TRUE(want->SerializeToString(&wrote));
    EXPECT_EQ(ToHex(wrote), ToHex(bytes));
  }
  auto got = NewMessage(g.type);
  ASSERT_TRUE(got->ParseFromString(bytes));
  got->DiscardUnknownFields();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, *want))
      << "got: " << got->ShortDebugString() << "\nwant: " << want->ShortDebugString();
}

std::string CaseName(const ::testing::TestParamInfo<Golden>& info) {
  return std::string(info.param.type) + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Table, WireGolden, ::testing::ValuesIn(kGolden), CaseName);

TEST(Wire, EmptyBodiesDecodeToZeroValues) {
  server::ConnectVpnRequest connect;
  ASSERT_TRUE(connect.ParseFromString(""));
  EXPECT_EQ(connect.server(), 0);
  EXPECT_EQ(connect.mode(), server::Split);
  EXPECT_EQ(connect.otp(), "");
  EXPECT_EQ(connect.zone(), "");

  server::InstallTaskInfoResponse task;
  ASSERT_TRUE(task.ParseFromString(""));
  EXPECT_EQ(task.status(), server::Installing);

  server::SetCookiesRequest cookies;
  ASSERT_TRUE(cookies.ParseFromString(""));
  EXPECT_EQ(cookies.cookies_size(), 0);
}

// Message fields keep their presence: absent differs from present-but-empty.
TEST(Wire, MessageFieldsKeepPresence) {
  server::InstallSoftwareRequest absent;
  ASSERT_TRUE(absent.ParseFromString(""));
  EXPECT_FALSE(absent.has_silentinstallarg());
  EXPECT_FALSE(absent.has_installdirarg());

  server::InstallSoftwareRequest empty;
  ASSERT_TRUE(empty.ParseFromString(FromHex("3a 00")));
  EXPECT_TRUE(empty.has_silentinstallarg());
  EXPECT_EQ(empty.silentinstallarg().arg(), "");
  EXPECT_EQ(empty.silentinstallarg().index(), 0);
  EXPECT_FALSE(empty.has_installdirarg());

  server::DeviceInfo no_vpn, vpn;
  ASSERT_TRUE(no_vpn.ParseFromString(""));
  ASSERT_TRUE(vpn.ParseFromString(FromHex("22 00")));
  EXPECT_FALSE(no_vpn.has_vpn());
  EXPECT_TRUE(vpn.has_vpn());
  EXPECT_EQ(vpn.vpn().status(), server::Disconnected);
}

TEST(Wire, OpenEnumKeepsUnlistedNumber) {
  server::VpnStatusInfo info;
  ASSERT_TRUE(info.ParseFromString(FromHex("08 07")));
  EXPECT_EQ(static_cast<int>(info.status()), 7);
  EXPECT_EQ(ToHex(info.SerializeAsString()), "0807");
}

TEST(Wire, TruncatedBodyIsRefused) {
  for (const char* hex : {"0a 05 61", "08", "22 05 0801"}) {
    server::SetupResponse reply;
    EXPECT_FALSE(reply.ParseFromString(FromHex(hex))) << hex;
  }
}

}  // namespace
