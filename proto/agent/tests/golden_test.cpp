// Byte-exact encodings the schemas promise, as one table each way.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "event/v2/event.pb.h"
#include "fill.h"
#include "qv/agentproto/agentproto.h"

namespace ap = qv::agentproto;
using ap::testing::Hex;
using ap::testing::Unhex;

namespace {

// A failed lookup is recorded here and null returned, so callers must check the pointer before
// use; ASSERT cannot be used in a function that returns a value.
std::unique_ptr<google::protobuf::Message> Make(const std::string& type) {
  auto d = ap::FindMessage(type);
  EXPECT_TRUE(d.ok()) << type;
  return d.ok() ? ap::NewMessage(*d) : nullptr;
}

// text is in protobuf text format, and hex must be spelled as Hex prints it, in upper case with
// single spaces, because the two are compared as strings.
struct EncodeCase {
  const char* type;
  const char* text;
  const char* hex;
};

// Tags are field number times 8 plus wire type: 20 is field 4 as a varint, and A0 02 is 32 + 2 *
// 128 = 288, field 36. A false inside a oneof is written (20 00), whereas a plain false or zero
// enum value is dropped, so AVCfg with enable: false yields just 20 3C. Nested lengths add up from
// the inside: 3 letters, then 2 + 3 + 2 = 7, then 2 + 7 = 9. A value of -1 takes ten bytes because
// it is sign-extended to 64 bits.
const EncodeCase kEncode[] = {
    {"engine.v1.StringMatchEngine", "any: false", "20 00"},
    {"engine.v1.StringMatchEngine", "", ""},
    {"engine.v1.StringMatchEngine", R"(matcher { exact { value: "abc" ignore_case: true } })",
     "2A 09 0A 07 0A 03 61 62 63 10 01"},
    {"engine.v1.StringMatchEngine", "and_rules {}", "0A 00"},
    {"engine.v1.StringMatcher", R"(regex: "")", "2A 00"},
    {"engine.v1.StringMatcher", "contain_sensitive_data {}", "32 00"},
    {"cfg.v1.AVScheduleScanCfg", "scan_types: [SCHEDULE_SCAN_FILE, SCHEDULE_SCAN_PROC]", "12 02 00 01"},
    {"cfg.v1.AVCfg", "enable: false cfg_sync_interval: 60", "20 3C"},
    {"cfg.v1.AVRemediationRule", "threat_type: THREAT_TYPE_MALWARE", ""},
    {"cfg.v1.ScreenWatermarkCfg", "watermark_density: DENSITY_HIGH", "A0 02 02"},
    {"cfg.v1.ScreenWatermarkCfg", R"(show_user_name: "ab")", "52 02 61 62"},
    {"cfg.v1.DlpCfg", "action_cfg {}", "C2 02 00"},
    {"cfg.v1.DlpCfg", R"(file_identification_cfg { key: "k" value {} })", "F2 01 05 0A 01 6B 12 00"},
    {"cfg.v1.DlpIdentificationCfg", "actions: [DLP_ACTION_TYPE_IGNORE, DLP_ACTION_TYPE_UPLOAD]", "F2 01 02 00 03"},
    {"cfg.v1.DeviceControlInfo", "device_type: DEVICE_TYPE_USB device_flag: DEVICE_FLAG_READONLY", "08 01 10 02"},
    {"cfg.v1.DeviceControlCfg",
     "device_control_info { device_type: DEVICE_TYPE_USB device_flag: DEVICE_FLAG_READONLY }",
     "AA 01 04 08 01 10 02"},
    {"cfg.v2.DlpFileType", "built_in_type: DLP_FILETYPE_UNKNOWN", "08 00"},
    {"cfg.v2.DlpFileType", "", ""},
    {"cfg.v2.DlpDataDiscoveryCfg", "sensitive_file_detect_rules {} sensitive_repo_detect_rules {}",
     "A2 01 00 AA 01 00"},
    {"cfg.v2.DlpRuleCfg", "event_source_cfg {} upload_screen_shoot_ctrl: true upload_file_ctrl: false",
     "8A 01 00 C8 01 01"},
    {"cfg.v2.AVThreatTypeOpt", "threat_type: -1", "08 FF FF FF FF FF FF FF FF FF 01"},
    {"event.v1.AVEventUpdate", "timestamp: -1", "18 FF FF FF FF FF FF FF FF FF 01"},
    {"event.v1.DlpEventRequest", R"(cfg_name: "c" events {})", "0A 00 12 01 63"},
    {"event.v2.EventResponse", "success_result {}", "52 00"},
    {"event.v2.ThreatFile", "remediation_action: REMIND_ONLY", "A0 01 01"},
    {"event.v2.AVEvent", "append: false threat_type: THREAT_TYPE_MALWARE", ""},
    {"event.v2.AVEventRequest", "device_desc {}", "0A 00"},
    {"event.v2.DlpLeakTargetFile",
     "detected_sensitive_data: [DLP_SENSITIVE_DATA_TYPE_CITIZEN_ID, DLP_SENSITIVE_DATA_TYPE_CITIZEN_ID, "
     "DLP_SENSITIVE_DATA_TYPE_EMAIL]",
     "92 01 03 01 01 07"},
    {"event.v2.DlpEvent", "leak_target_type: DLP_LEAK_TARGET_TYPE_FILE target_file {}", "9A 03 00"},
    {"event.v2.DlpEventRequest", "", ""},
};

TEST(AgentProtoGolden, EncodeTable) {
  for (const auto& c : kEncode) {
    // The trace names the row. A failed ASSERT ends the whole test, so later rows do not run; a
    // mere EXPECT mismatch lets them go on.
    SCOPED_TRACE(std::string(c.type) + " {" + c.text + "}");
    auto msg = Make(c.type);
    ASSERT_TRUE(msg);
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, msg.get()));
    auto bytes = ap::Encode(*msg);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    EXPECT_EQ(Hex(*bytes), c.hex);
    // And back: the bytes decode to an equal message.
    auto back = Make(c.type);
    ASSERT_TRUE(ap::Decode(*bytes, back.get()).ok());
    // Both messages go through the same printer, so this holds whatever its exact format.
    EXPECT_EQ(back->ShortDebugString(), msg->ShortDebugString());
  }
}

// in is hex for Unhex, out is compared with Hex and text with ShortDebugString, so the spacing of
// out and text matters.
struct DecodeCase {
  const char* type;
  const char* in;
  const char* out;   // re-encoding
  const char* text;  // what was read
};

// Some rows traced: 91 03 is 17 + 3 * 128 = 401. Two report_cfg pieces of 2 bytes each come back
// as one of 4 bytes. In 30 05 72 00 08 01 the unknown fields 6 and 14 come first but are written
// after field 1, while their own order stays.
const DecodeCase kDecode[] = {
    // the last oneof member on the wire wins
    {"engine.v1.StringMatcher", "0A 05 0A 03 61 62 63 2A 01 78", "2A 01 78", R"(regex: "x")"},
    {"cfg.v2.DlpFileType", "08 01 12 00", "12 00", "user_defined_type { }"},
    {"event.v1.AVEventResp", "52 00 5A 00", "5A 00", "failed_result { }"},
    {"event.v2.DlpEvent", "CA 02 00 D2 02 00", "D2 02 00", "usb_leak { }"},
    // unknown numbers and gaps survive, written after the known fields
    {"engine.v1.StringMatcher.Pattern", "0A 01 61 18 05", "0A 01 61 18 05", R"(value: "a" 3: 5)"},
    {"cfg.v2.AVCfg", "30 05 72 00 08 01", "08 01 30 05 72 00", R"(enable: true 6: 5 14: "")"},
    {"cfg.v1.AVDefaultTaskOpt", "18 07 08 01", "08 01 18 07", "scan_task_timeout: 1 3: 7"},
    {"cfg.v2.DlpCfg", "18 01 40 02", "18 01 40 02", "3: 1 8: 2"},
    // a known number with an unfitting wire type is kept as unknown
    {"event.v1.DlpLeakTargetRepo", "2A 01 78", "2A 01 78", R"(5: "x")"},
    // packed and unpacked lists read alike
    {"cfg.v1.AVScheduleScanCfg", "10 00 10 01", "12 02 00 01",
     "scan_types: SCHEDULE_SCAN_FILE scan_types: SCHEDULE_SCAN_PROC"},
    // a repeated map key keeps the later value
    {"cfg.v1.AVOnAccessScanCfg", "12 05 0A 01 61 10 01 12 05 0A 01 61 10 00", "12 05 0A 01 61 10 00",
     R"(scan_scene { key: "a" value: false })"},
    {"event.v2.DlpEventRespSuccessResult", "0A 06 0A 01 65 12 01 31 0A 06 0A 01 65 12 01 32",
     "0A 06 0A 01 65 12 01 32", R"(forensics_file_upload_uri { key: "e" value: "2" })"},
    // undeclared enum numbers are kept
    {"cfg.v1.ScreenWatermarkCfg", "A0 02 07", "A0 02 07", "watermark_density: 7"},
    {"event.v2.EventResponse", "08 91 03", "08 91 03", "code: 401"},
    // a zero-byte reply reads as code Success with no result
    {"event.v2.EventResponse", "", "", ""},
    // repeated occurrences of a singular message merge
    {"cfg.v2.AVCfg", "A2 01 02 08 05 A2 01 02 10 3C", "A2 01 04 08 05 10 3C",
     "report_cfg { max_report_events: 5 report_interval: 60 }"},
};

TEST(AgentProtoGolden, DecodeTable) {
  for (const auto& c : kDecode) {
    SCOPED_TRACE(std::string(c.type) + " <" + c.in + ">");
    auto msg = Make(c.type);
    ASSERT_TRUE(msg);
    // Each row must decode: undeclared numbers and unfitting wire types are not errors.
    qv::Error err = ap::Decode(Unhex(c.in), msg.get());
    ASSERT_TRUE(err.ok()) << err.Text();
    // The text is checked before re-encoding, so a wrong reading shows up apart from a wrong
    // writing.
    EXPECT_EQ(msg->ShortDebugString(), c.text);
    auto bytes = ap::Encode(*msg);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(Hex(*bytes), c.out);
  }
}

TEST(AgentProtoGolden, EmptyReplyReadsAsSuccessWithoutResult) {
  // Kept as the wire format says; reporters must not take an empty body on a
  // failed HTTP status for success (see the report's note).
  quorvane::ostralune::event::v2::EventResponse rsp;
  ASSERT_TRUE(ap::Decode("", &rsp).ok());
  // The getter gives the zero value when nothing was read, so code alone cannot tell an empty
  // reply from a real success; the unset oneof shows that no result came.
  EXPECT_EQ(rsp.code(), quorvane::ostralune::event::v2::Success);
  EXPECT_FALSE(rsp.has_success_result());
  EXPECT_EQ(rsp.data_case(), quorvane::ostralune::event::v2::EventResponse::DATA_NOT_SET);
}

}  // namespace
