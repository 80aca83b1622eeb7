/*
 * Checks the id layout, the machine id's source and the parser's error texts. A global environment
 * settles the cached machine id from a known UUID before the tests start, and the tests then
 * compare against digests they compute themselves.
 */
#include "qv/xid/xid.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "qv/helper/cipher.h"
#include "qv/testkit/temp_dir.h"
#include "qv/paths.h"

namespace qv::xid {
namespace {

namespace fs = std::filesystem;

// Computes the expected value apart from MachineID: the first 4 digest bytes, as 8 hex characters.
std::string Md5Prefix(const std::string& seed) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(seed.data(), seed.size(), md, &len, EVP_md5(), nullptr);
  return helper::HexEncode(std::string(reinterpret_cast<char*>(md), 4));
}

std::string MachineHex() {
  auto m = MachineID();
  return helper::HexEncode(std::string(m.begin(), m.end()));
}

// The machine id comes from the hardware UUID that a fake system_profiler
// prints. The id is fixed per process at its first use, so it is fixed here,
// before any test runs, whatever their order.
class FakeHardware : public ::testing::Environment {
 public:
  void SetUp() override {
    testkit::TempDir tmp("qv-xid");
    std::string root = tmp.path();
    fs::create_directories(root + "/usr/sbin");
    std::ofstream(root + "/usr/sbin/system_profiler")
        << "#!/bin/sh\necho 'Hardware:'\necho '      Hardware UUID: 0A1B2C3D-1111-2222-3333-444455556666'\n";
    // The script needs the execute bit to be run as a tool; a newly written file lacks it.
    fs::permissions(root + "/usr/sbin/system_profiler", fs::perms::owner_all);
    // Must come before the first MachineID call, since a value cached earlier could not be
    // replaced.
    SetToolRoot(root);
    (void)MachineID();  // fixed from now on
    SetToolRoot("");
  }
};
// Initialising this constant registers the environment before main runs. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const kFakeHardware = ::testing::AddGlobalTestEnvironment(new FakeHardware);

TEST(Xid, MachineIdFromHardwareUuid) {
  EXPECT_EQ(MachineHex(), Md5Prefix("0A1B2C3D-1111-2222-3333-444455556666"));
}

TEST(Xid, TextFormAndTime) {
  ID id = NewWithTime(std::chrono::system_clock::time_point(std::chrono::seconds(1000000000)));
  std::string s = id.String();
  EXPECT_TRUE(std::regex_match(s, std::regex("[0-9a-f]{32}"))) << s;
  // 1000000000 is 0x3b9aca00, so big-endian order puts 3b first in the text.
  EXPECT_EQ(s.substr(0, 8), "3b9aca00");
  EXPECT_EQ(s.substr(8, 8), MachineHex());
  EXPECT_EQ(id.Time(), std::chrono::system_clock::time_point(std::chrono::seconds(1000000000)));
  EXPECT_EQ(id.Machine(), MachineID());
  EXPECT_FALSE(id.IsNil());
  EXPECT_TRUE(ID().IsNil());
  // Skips the first 16 characters, time and machine, which two ids made within one second share.
  EXPECT_NE(New().String().substr(16), New().String().substr(16));  // fresh random part
}

TEST(Xid, FromString) {
  std::string upper = "3B9ACA00DEADBEEF0123456789ABCDEF";
  auto id = FromString(upper);
  ASSERT_TRUE(id.ok());
  // Parsing accepts capitals, but printing gives lower case, so the text does not come back
  // unchanged.
  EXPECT_EQ(id->String(), "3b9aca00deadbeef0123456789abcdef");

  // 30 and 34 digits decode cleanly to 15 and 17 bytes, one either side of the required 16.
  EXPECT_EQ(FromString(std::string(30, 'a')).error().Text(), kErrInvalidID);
  EXPECT_EQ(FromString(std::string(34, 'a')).error().Text(), kErrInvalidID);
  // An odd digit count fails in the decoder, before the size check is reached.
  EXPECT_EQ(FromString(std::string(31, 'a')).error().Text(), "encoding/hex: odd length hex string");
  // The length is right at 32 characters, so only the bad digit can cause this error.
  EXPECT_EQ(FromString("zz" + std::string(30, 'a')).error().Text(), "encoding/hex: invalid byte: U+007A 'z'");
}

}  // namespace
}  // namespace qv::xid
