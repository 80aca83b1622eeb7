#include "qv/appmng/push_message.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::appmng {
namespace {

const char* kGood =
    R"({"task_id":7,"did":"dev-1","package_url":"https://h/p.pkg","hash":"0123456789abcdefABCDEF0123456789",)"
    R"("software_name":"Foo","package_key":"k1","bundle_id":"com.foo","size":12,"signature":"1:2",)"
    R"("enable_install_check":true,"enable_speed_limit":true,"speed_limit":1024})";

TEST(PushMessage, DecodesEveryFieldAndKeysWithoutRegardToCase) {
  auto m = DecodePushMessage(kGood);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->task_id, 7);
  EXPECT_EQ(m->did, "dev-1");
  EXPECT_EQ(m->size, 12);
  EXPECT_TRUE(m->enable_install_check);
  EXPECT_EQ(m->speed_limit, 1024);
  auto upper = DecodePushMessage(R"({"TASK_ID":3,"Package_Key":"x","did":null})");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->task_id, 3);
  EXPECT_EQ(upper->package_key, "x");
  EXPECT_EQ(upper->did, "");
}

TEST(PushMessage, WrongTypesAndOversizedTextsAreDecodeErrors) {
  const std::string cases[] = {
      "not json",
      "[1,2]",
      R"({"task_id":"7"})",
      R"({"task_id":1.5})",
      R"({"task_id":18446744073709551615})",
      R"({"size":true})",
      R"({"hash":123})",
      R"({"enable_install_check":"yes"})",
      R"({"package_url":{"a":1}})",
      "{\"did\":\"" + std::string(kMaxPushMessage, 'a') + "\"}",
  };
  for (const std::string& c : cases) EXPECT_FALSE(DecodePushMessage(c).ok()) << c.substr(0, 60);
}

TEST(PushMessage, ValidationRefusesMissingFieldsOtherDevicesAndHashesThatAreNotDigests) {
  auto base = DecodePushMessage(kGood);
  ASSERT_TRUE(base.ok());
  struct Case {
    const char* name;
    void (*change)(InstallationPushMessage&);
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"good", [](InstallationPushMessage&) {}, nullptr},
      {"no url", [](InstallationPushMessage& m) { m.package_url.clear(); }, "lack of required fields"},
      {"no key", [](InstallationPushMessage& m) { m.package_key.clear(); }, "lack of required fields"},
      {"no hash", [](InstallationPushMessage& m) { m.hash.clear(); }, "lack of required fields"},
      {"other device", [](InstallationPushMessage& m) { m.did = "dev-2"; }, "device id not match"},
      {"device differs in case", [](InstallationPushMessage& m) { m.did = "DEV-1"; }, "device id not match"},
      {"path in hash", [](InstallationPushMessage& m) { m.hash = "../x"; }, "hexadecimal"},
      {"31 digits", [](InstallationPushMessage& m) { m.hash.pop_back(); }, "hexadecimal"},
      {"33 digits", [](InstallationPushMessage& m) { m.hash += "0"; }, "hexadecimal"},
      {"slash in digits", [](InstallationPushMessage& m) { m.hash[5] = '/'; }, "hexadecimal"},
      {"negative size", [](InstallationPushMessage& m) { m.size = -1; }, "negative size"},
  };
  for (const Case& c : cases) {
    InstallationPushMessage m = *base;
    c.change(m);
    Error e = Validation(m, "dev-1");
    if (!c.error) {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.Text();
    } else {
      EXPECT_NE(e.Text().find(c.error), std::string::npos) << c.name << ": " << e.Text();
    }
  }
}

TEST(PushMessage, ReplyKeepsTheServersKeyOrderAndErrorsCarryTheirCode) {
  EXPECT_EQ(ToJSON({1003, PushErrorText(1003), "k", 9}).dump(),
            R"({"code":1003,"msg":"incorrect hash of download app","package_key":"k","task_id":9})");
  Error e = WrapPushError(1006, PushErrorText(1006), Error("bad status: 404"));
  EXPECT_EQ(e.Text(), "bad status: 404: failed to download app");
  EXPECT_EQ(e.Code(), 1006);
  EXPECT_EQ(WrapPushError(1002, "x", Error()).Text(), ": x");
}

}  // namespace
}  // namespace qv::appmng
