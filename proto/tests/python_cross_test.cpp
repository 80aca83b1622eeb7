// Cross-check against an independent runtime: Python's pure protobuf reads
// what C++ wrote and writes back what C++ must read, for messages with every
// field set.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "proto/quorvane.pb.h"
#include "test_util.h"

namespace {

using google::protobuf::Message;
using namespace qv::prototest;

// Each row pairs a message type, named without its package, with a text-format sample. NewMessage
// prepends "server." to the name, and the name is also the stem of the files exchanged with the
// Python script. One test checks that the samples are complete. The other writes them to a
// temporary directory, runs the script there and compares what it left behind with messages parsed
// afresh from the same rows.
struct Full {
  const char* type;
  const char* text;
};

// clang-format off
const std::vector<Full> kFull = {
  {"CookieRequest", R"(name: "sid" value: "v=1;x" path: "/" domain: ".corp.example" expires: 4102444800 maxAge: -1 secure: true httpOnly: true SameSite: 3)"},
  {"SecurityItemInfo", R"(title: "防火墙" type: "firewall" level: High message: "off" link: "https://x/y?a=1&b=<2>" repairable: true need_manual: true)"},
  {"InstallSoftwareRequest", R"(packageKey: "k" packagePath: "/tmp/a.pkg" bundleId: "com.example.a" publisher: "Example" softwareName: "A" version: "1.2.3" silentInstallArg { arg: "-s" index: 1 } installDirArg { arg: "-d" index: -2 } installDir: "/Applications")"},
  {"GetInstallTaskInfoRequest", R"(packageKey: "k" version: "1.2.3" bundleId: "com.example.a" publisher: "Example" softwareName: "A" enableInstallCheck: true)"},
  {"InterfaceInfo", R"(name: "en0" type: 1 status: 1 ipv4: "10.0.0.2" ipv4: "10.0.0.3" ipv6: "fe80::1" mac: "aa:bb:cc:dd:ee:ff" ssid: "办公网" signal: -61 auth: "WPA2" gateway: "10.0.0.1" dns: "10.0.0.53" dns: "" dhcp: true)"},
  {"DeviceInfo", R"(osVersion: "14.2" interfaces { name: "en0" } interfaces { } routes { destination: "0.0.0.0" netmask: "0" gateway: "10.0.0.1" interface: "en0" } vpn { status: Reasserting serverName: "gw" ip: "172.16.0.2" dns: "172.16.0.1" })"},
  {"VpnListResponse", R"(code: -3002 message: "m" splitList { id: 1 name: "a" delay: 12 icon: "i" displayName: "A" mode: 0 } fullList { id: 2 mode: 1 } fullList { id: 3 })"},
  {"DeviceRuntimeStats", "cpuPercent: 12.5 memPercent: 0.25"},
  {"CompanyInfoRequest", R"(code: "c" name: "n" domain: "d" enableSelfSigned: true selfSignedCert: "-----BEGIN CERTIFICATE-----\nMII\n" enablePublicKey: true publicKey: "pk")"},
  {"SetupResponse", R"(code: 1 message: "m" data { setting: "{\"a\":1}" app { version: "2.0.10" build: "7" } deviceId: "0123456789abcdef0123456789abcdef" sys { version: "14" hostName: "h" brand: "Apple" model: "Mac" mac: "m" } })"},
  {"SoftwareAlarmResponse", R"(code: 1 message: "m" data { required_list { publisher: "p" software_id: "i" software_name: "n" version: "v" level: Medium } forbidden_list { level: Low } })"},
  {"InstalledSoftwareItemInfo", R"(name: "n" publisher: "p" bundleId: "b" version: "v" installTime: 1700000000123 path: "/Applications/N.app")"},
  {"InstallTaskInfoResponse", "status: Unknown"},
};
// clang-format on

std::unique_ptr<Message> Parse(const Full& f) {
  // An unknown type name and text that does not parse both end as nullptr, so callers need a
  // single check.
  auto m = NewMessage(f.type);
  if (m && !google::protobuf::TextFormat::ParseFromString(f.text, m.get())) m.reset();
  return m;
}

// A cross-check is only as good as its samples: every field must be set.
TEST(PythonCross, SamplesSetEveryField) {
  for (const Full& f : kFull) {
    auto m = Parse(f);
    ASSERT_NE(m, nullptr) << f.type;
    std::vector<const google::protobuf::FieldDescriptor*> set;
    // ListFields returns only fields that are present. A proto3 scalar at its default value or an
    // empty repeated field is left out, which is why the InstallTaskInfoResponse sample uses
    // Unknown (3) and not Installing (0).
    m->GetReflection()->ListFields(*m, &set);
    // The count covers top-level fields only; nested messages may be sparse, like the empty second
    // interfaces entry of DeviceInfo.
    EXPECT_EQ(static_cast<int>(set.size()), m->GetDescriptor()->field_count()) << f.type;
  }
}

TEST(PythonCross, BothWaysAgree) {
  if (!PythonHas("google.protobuf")) GTEST_SKIP() << "python3-protobuf is not installed";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Filled in kFull order, so wrote[i] belongs to kFull[i] in the comparison loop below.
  std::vector<std::string> wrote;
  for (const Full& f : kFull) {
    auto m = Parse(f);
    ASSERT_NE(m, nullptr) << f.type;
    wrote.push_back(m->SerializeAsString());
    ASSERT_TRUE(WriteFile(dir / (std::string(f.type) + ".txtpb"), f.text));
    ASSERT_TRUE(WriteFile(dir / (std::string(f.type) + ".cpp.bin"), wrote.back()));
  }
  // The command is a single string handed to /bin/sh, so each path is quoted to survive spaces and
  // shell characters.
  const RunResult r = RunCommand(std::string(kPython) + " " + ShellQuote(QV_CROSS_CHECK) + " --protoc " +
                          ShellQuote(QV_PROTOC) + " --root " + ShellQuote(QV_SOURCE_DIR) +
                          " --work " + ShellQuote(dir.path()));
  // This must hold before the result files are read. RunCommand reports -1 when the process could
  // not be run or did not exit normally, and the script's own output is shown as the reason.
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Python's protobuf can also run on a native backend; this line of output shows that the pure
  // Python one did the work.
  EXPECT_NE(r.output.find("python protobuf runtime: python"), std::string::npos) << r.output;

  for (size_t i = 0; i < kFull.size(); ++i) {
    const std::string type = kFull[i].type;
    SCOPED_TRACE(type);
    auto want = Parse(kFull[i]);
    // ReadFile yields an empty string for a file that cannot be opened. The samples never
    // serialize to nothing, so a missing result fails the comparison.
    const std::string py_bytes = ReadFile(dir / (type + ".py.bin"));
    // Both runtimes write fields in number order, so the bytes match exactly.
    EXPECT_EQ(py_bytes, wrote[i]);
    // No null check is needed here, because the first loop already created a message of this type.
    auto from_bytes = NewMessage(type);
    ASSERT_TRUE(from_bytes->ParseFromString(py_bytes));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*from_bytes, *want));

    // Python's JSON names must be ones the C++ reader knows.
    auto from_json = NewMessage(type);
    const std::string json = ReadFile(dir / (type + ".json"));
    // The default parse options reject unknown names, so a misspelled JSON key fails here and is
    // not silently dropped.
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, from_json.get()).ok()) << json;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*from_json, *want)) << json;
  }
  const std::string json = ReadFile(dir / "SecurityItemInfo.json");
  // Pins the two naming cases: an underscore name becomes camel case, while a leading capital
  // stays. The space after the colon is how Python's JSON printer separates keys from values.
  EXPECT_NE(json.find("\"needManual\": true"), std::string::npos) << json;
  EXPECT_NE(ReadFile(dir / "CookieRequest.json").find("\"SameSite\": 3"), std::string::npos);
}

}  // namespace
