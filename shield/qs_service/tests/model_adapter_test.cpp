/*
 * Checks how scan records and application details are copied into protobuf replies, and what those
 * replies look like once serialized. The conversion cases fill a source object, pass it to a
 * static converter and read the reply back, while the wire case works on the generated messages
 * alone. No server or socket takes part.
 */
#include "qs_service/model_adapter.h"

#include <gtest/gtest.h>

namespace {

namespace pb = quorvane::ostralune::shield::v1;
using qs_service::QuorvaneShieldModelAdapter;

TEST(ModelAdapter, ScanRecordToResult) {
  anti_virus::FileScanningResult record;
  record.SetFilePath("/tmp/x");
  record.SetIsFileClean(false);
  anti_virus::MalwareInfo info;
  info.SetMalwareName("Win.Trojan.A-1");
  info.SetMalwareType("Trojan");
  info.SetMalwareMessage("Win Trojan");
  record.AppendMalwareInfo(std::move(info));
  pb::AntiVirusScanResult reply;
  // The leftover entry shows that the converter clears the list: were it only to append, the size
  // checked below would be 2.
  reply.add_malware_infos()->set_malware_name("stale");
  QuorvaneShieldModelAdapter::ConvertAntiVirusScanningResult(record, anti_virus::Status::Ok(), &reply);
  EXPECT_TRUE(reply.success());
  EXPECT_FALSE(reply.is_clean());
  EXPECT_EQ(reply.file_name(), "/tmp/x");
  ASSERT_EQ(reply.malware_infos_size(), 1);
  EXPECT_EQ(reply.malware_infos(0).malware_type(), "Trojan");
  EXPECT_EQ(reply.malware_infos(0).malware_app_flags(), "");

  // A failed scan: success false with the reason; a clean record lists nothing.
  record.Reset();
  // The reply still holds the first result, so this also shows that the success flag and the
  // malware list are overwritten on reuse.
  QuorvaneShieldModelAdapter::ConvertAntiVirusScanningResult(record, anti_virus::Status::Fail(anti_virus::Status::kFileNotProcessed, "why"), &reply);
  EXPECT_FALSE(reply.success());
  EXPECT_EQ(reply.message(), "why");
  EXPECT_EQ(reply.malware_infos_size(), 0);
  QuorvaneShieldModelAdapter::ConvertAntiVirusScanningResult(record, anti_virus::Status::Ok(), nullptr);  // no-op
}

TEST(ModelAdapter, DefaultsAreNotOnTheWire) {
  pb::FetchQuorvaneShieldStatusResponse status;
  status.set_success(true);
  // 0x08 is the tag (1 << 3) | 0, field 1 as a varint, and 0x01 is true. The unset fields add no
  // bytes.
  EXPECT_EQ(status.SerializeAsString(), std::string("\x08\x01", 2));  // field 1 only
  pb::AntiVirusScanResult r;
  r.set_success(true);
  r.set_file_name("f");
  pb::AntiVirusScanResult back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  // An unset is_clean reads as false, so a result that leaves it out is not taken for a clean
  // file.
  EXPECT_FALSE(back.is_clean());
  EXPECT_EQ(back.file_type(), pb::AntiVirusScanResult::FILE_TYPE_REGULAR);
  EXPECT_EQ(back.level(), 0u);
  // An unknown file type survives decoding and encoding.
  std::string unknown = std::string("\x38\x07", 2);  // field 7 = 7
  // 0x38 is the tag (7 << 3) | 0. Parsing clears the message first, so the file name from above
  // does not show up in the bytes compared next.
  ASSERT_TRUE(back.ParseFromString(unknown));
  EXPECT_EQ(back.SerializeAsString(), unknown);
}

TEST(ModelAdapter, ApplicationFields) {
  objc_bridge::OsxApp app;
  app.SetLocalizedName("Name");
  app.SetBundleIdentifier("com.x");
  app.SetBundleUrl("file:///A.app/");
  app.SetExecutableUrl("file:///A.app/Contents/MacOS/a");
  app.SetLaunchDate("2026-01-02 03:04:05");
  pb::OsxApp out;
  QuorvaneShieldModelAdapter::ConvertOsxApp(app, &out);
  EXPECT_EQ(out.localized_name(), "Name");
  EXPECT_EQ(out.bundle_identifier(), "com.x");
  EXPECT_EQ(out.bundle_url(), "file:///A.app/");
  EXPECT_EQ(out.executable_url(), "file:///A.app/Contents/MacOS/a");
  // The launch date arrives as the same text, with no reformatting.
  EXPECT_EQ(out.launch_data(), "2026-01-02 03:04:05");
}

}  // namespace
