/*
 * Checks that SetResolvers rewrites the DNS entry of the primary service and leaves it alone when
 * a condition is not met. Each test fills the store through Put, calls SetResolvers and reads the
 * entry back through Get. SetResolvers returns nothing, so the tests judge it by the store.
 */
#include <gtest/gtest.h>

#include "qv/dynstore/dynstore.h"
#include "qv/fakemac/fakemac.h"
#include "qv/it_tools/it_tools.h"

namespace qv::it_tools {
namespace {

using nlohmann::json;

// A tool root of its own, so the dynamic store is a fresh file.
class ResolversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = fakemac::FakeTools::Install();
    ASSERT_TRUE(f.ok()) << f.error().Text();
    fake_ = std::move(*f);
  }
  void Put(const std::string& key, const json& v) { ASSERT_TRUE(dynstore::SetValue(key, v).ok()); }
  json Get(const std::string& key) {
    auto v = dynstore::GetValue(key);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : json();
  }
  // Writes the four entries SetResolvers reads before it changes anything; if one were missing, it
  // would return without a write.
  void PrimaryWithDns(const json& dns) {
    Put("State:/Network/Global/IPv4", {{"PrimaryService", "S1"}});
    Put("Setup:/Network/Service/S1", {{"UserDefinedName", "Ethernet"}});
    Put("Setup:/Network/Service/S1/Interface", {{"DeviceName", "en0"}});
    Put("Setup:/Network/Service/S1/DNS", dns);
  }
  std::unique_ptr<fakemac::FakeTools> fake_;
};

TEST_F(ResolversTest, SetsThePrimaryServiceAndRestoresTheAutomaticServers) {
  PrimaryWithDns(json::object());
  SetResolvers({"", "1.1.1.1", "2606:4700::1111"});
  EXPECT_EQ(Get("Setup:/Network/Service/S1/DNS"), (json{{"ServerAddresses", {"1.1.1.1", "2606:4700::1111"}}}));
  SetResolvers({"", ""});
  EXPECT_EQ(Get("Setup:/Network/Service/S1/DNS"), json::object());
}

TEST_F(ResolversTest, PrimaryFromIPv6WhenIPv4IsAbsent) {
  PrimaryWithDns(json::object());
  // With this entry nulled, the search for the primary service moves on to the IPv6 key.
  ASSERT_TRUE(dynstore::SetValue("State:/Network/Global/IPv4", nullptr).ok());
  Put("State:/Network/Global/IPv6", {{"PrimaryService", "S1"}});
  SetResolvers({"9.9.9.9"});
  EXPECT_EQ(Get("Setup:/Network/Service/S1/DNS"), (json{{"ServerAddresses", {"9.9.9.9"}}}));
}

TEST_F(ResolversTest, NothingChangesWithoutAServiceThatTakesDns) {
  // The presence of the __INACTIVE__ key switches DNS off; its value is not looked at.
  json before = {{"ServerAddresses", {"8.8.8.8"}}, {"__INACTIVE__", 1}};
  PrimaryWithDns(before);
  SetResolvers({"1.1.1.1"});  // DNS switched off
  EXPECT_EQ(Get("Setup:/Network/Service/S1/DNS"), before);

  PrimaryWithDns({{"ServerAddresses", {"8.8.8.8"}}});
  Put("State:/Network/Global/IPv4", {{"PrimaryService", "S2"}});  // no such service
  SetResolvers({"1.1.1.1"});
  EXPECT_EQ(Get("Setup:/Network/Service/S1/DNS"), (json{{"ServerAddresses", {"8.8.8.8"}}}));
  // Get also returns null when the read fails, but then its own check fails the test, so a pass
  // here means the entry was not created.
  EXPECT_TRUE(Get("Setup:/Network/Service/S2/DNS").is_null());
}

}  // namespace
}  // namespace qv::it_tools
