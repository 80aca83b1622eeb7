// Every declared rule at its bound and one step past it, and the nested
// chains, with the exact texts.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "event/v2/av_event.pb.h"
#include "engine/v1/string_matcher.pb.h"
#include "qv/agentproto/agentproto.h"
#include "qv/agentproto/validate.h"

namespace ap = qv::agentproto;

namespace {

// One row of the rule table: a message type, its content in protobuf text format, and the full
// error text expected from Validate. The text is compared whole, so wording, field names and
// punctuation in a row are all part of what is checked.
struct Case {
  std::string type;
  std::string text;
  std::string error;  // empty: valid
};

std::string Q(const std::string& s) { return "\"" + s + "\""; }
// Ids sit around the 32-rune minimum: Id(32) is the shortest valid value and Id(31) the longest
// refused one.
std::string Id(int n) { return Q(std::string(n, 'a')); }
// Each character takes two bytes, which tells rune counting from byte counting: Wide(31) has 62
// bytes yet is refused where 32 runes are required, and Wide(3) just meets a minimum of 3.
std::string Wide(int n) {  // n two-byte characters
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xC3\xA9";
  return Q(s);
}

// kEmb is the reason given by each message above the one that broke a rule, and kCause joins such
// a message to the next one down. Writing a chain as outer text, kEmb, kCause, inner text gives
// the exact string that Error() builds.
const std::string kEmb = "embedded message failed validation";
const std::string kCause = " | caused by: ";
const std::string kRunes3 = "value length must be at least 3 runes";
const std::string kRunes32 = "value length must be at least 32 runes";
// The bound is passed as text and goes in unchanged, so it has to be written in plain digits, as
// the validator prints it: Gte("60") ends in "equal to 60".
std::string Gte(const std::string& n) { return "value must be greater than or equal to " + n; }
std::string Lte(const std::string& n) { return "value must be less than or equal to " + n; }

// Builds the rows at run time from the helpers above. A row for one rule first satisfies the rules
// checked before it; otherwise the earlier failure would be reported instead, because Validate
// returns a single error chain and not a list.
std::vector<Case> Cases() {
  // The least that satisfies cfg.v1.AVCfg itself: 3 runes and an interval of exactly 60. Rows
  // append to it to test nested messages, hence the trailing space, which keeps the next field
  // name apart from the number.
  const std::string av1 = R"(cfg_version: "abc" cfg_sync_interval: 60 )";
  // Like av1 with report_interval added, used for both DeviceControlCfg and DlpCfg in cfg.v1,
  // which also require that field to be at least 60.
  const std::string dc = R"(cfg_version: "abc" cfg_sync_interval: 60 report_interval: 60 )";
  // Both fields have ranges that exclude 0, so an unset one already fails; 1 is the smallest value
  // that passes. Without this prefix the rows for the other DlpActionCfg limits would fail even at
  // a permitted value.
  const std::string act = "backup_max_size: 1 max_upload_file_size: 1 ";
  // The watermark message asks for only 1 rune but an interval of 600, so neither av1 nor dc can
  // serve here.
  const std::string wm = R"(cfg_version: "v" cfg_sync_interval: 600 )";
  // Many rows come in pairs at a bound and one step past it, such as 60 and 59. The order of
  // checks is the validator's, not that of the text: action_ctrl {} disk_scanner_ctrl {} is
  // reported as DiskScannerCtrl. Where a row breaks both a message's own field and a nested one,
  // its own is reported, as with cfg_sync_interval: 30 beside an empty action_ctrl. List elements
  // are named by zero-based index, as in Events[1], and map entries by key, as in
  // FileIdentificationCfg[k]. An unset number counts as 0 and so fails a lower bound.
  std::vector<Case> c = {
      // cfg.v1 antivirus
      {"cfg.v1.AVCfg", "", "invalid AVCfg.CfgVersion: " + kRunes3},
      {"cfg.v1.AVCfg", R"(cfg_version: "ab" cfg_sync_interval: 60)", "invalid AVCfg.CfgVersion: " + kRunes3},
      {"cfg.v1.AVCfg", R"(cfg_version: "\303\251\303\240\303\274" cfg_sync_interval: 60)", ""},
      {"cfg.v1.AVCfg", R"(cfg_version: "abc" cfg_sync_interval: 59)", "invalid AVCfg.CfgSyncInterval: " + Gte("60")},
      {"cfg.v1.AVCfg", R"(cfg_version: "abc")", "invalid AVCfg.CfgSyncInterval: " + Gte("60")},
      {"cfg.v1.AVCfg", R"(cfg_version: "a" cfg_sync_interval: 1)", "invalid AVCfg.CfgVersion: " + kRunes3},
      {"cfg.v1.AVCfg", av1, ""},
      {"cfg.v1.AVCfg", av1 + "report_cfg {}",
       "invalid AVCfg.ReportCfg: " + kEmb + kCause + "invalid AVDefaultReportOpt.ReportInterval: " + Gte("60")},
      {"cfg.v1.AVCfg", av1 + "report_cfg { report_interval: 60 } white_list_info { mac_file_skipped { any: true } }", ""},
      {"cfg.v1.AVDefaultReportOpt", "report_interval: 59", "invalid AVDefaultReportOpt.ReportInterval: " + Gte("60")},
      {"cfg.v1.AVDefaultReportOpt", "report_interval: 60", ""},
      // cfg.v1 device control and forensics
      {"cfg.v1.DeviceControlCfg", "", "invalid DeviceControlCfg.CfgVersion: " + kRunes3},
      {"cfg.v1.DeviceControlCfg", R"(cfg_version: "abc" cfg_sync_interval: 59 report_interval: 60)",
       "invalid DeviceControlCfg.CfgSyncInterval: " + Gte("60")},
      {"cfg.v1.DeviceControlCfg", R"(cfg_version: "abc" cfg_sync_interval: 60 report_interval: 59)",
       "invalid DeviceControlCfg.ReportInterval: " + Gte("60")},
      {"cfg.v1.DeviceControlCfg", dc + "device_control_info { device_type: 9 device_flag: -3 }", ""},
      {"cfg.v1.ForensicsCfg", "", "invalid ForensicsCfg.CfgVersion: " + kRunes3},
      {"cfg.v1.ForensicsCfg", R"(cfg_version: "ab")", "invalid ForensicsCfg.CfgVersion: " + kRunes3},
      {"cfg.v1.ForensicsCfg", "cfg_version: " + Wide(3), ""},
      // cfg.v1 data-loss prevention
      {"cfg.v1.DlpCfg", R"(cfg_version: "ab" cfg_sync_interval: 1 action_cfg {})", "invalid DlpCfg.CfgVersion: " + kRunes3},
      {"cfg.v1.DlpCfg", R"(cfg_version: "abc" cfg_sync_interval: 59 report_interval: 60)",
       "invalid DlpCfg.CfgSyncInterval: " + Gte("60")},
      {"cfg.v1.DlpCfg", R"(cfg_version: "abc" cfg_sync_interval: 60 report_interval: 59)",
       "invalid DlpCfg.ReportInterval: " + Gte("60")},
      {"cfg.v1.DlpCfg", dc, ""},
      {"cfg.v1.DlpCfg", dc + "action_cfg {}",
       "invalid DlpCfg.ActionCfg: " + kEmb + kCause +
           "invalid DlpActionCfg.BackupMaxSize: value must be inside range (0, 5368709120]"},
      {"cfg.v1.DlpCfg", dc + R"(file_identification_cfg { key: "k" value { max_file_size: 62914561 } })",
       "invalid DlpCfg.FileIdentificationCfg[k]: " + kEmb + kCause +
           "invalid DlpIdentificationCfg.MaxFileSize: " + Lte("62914560")},
      {"cfg.v1.DlpCfg",
       dc + R"(event_source_cfg { mac_audit_software_read { process_name { regex: "" } } }
               git_identification_cfg { remote_url { prefix {} } }
               file_identification_cfg { key: "k" value { max_file_size: 62914560 detect_methods { not_rule {} } } })",
       ""},
      {"cfg.v1.DlpIdentificationCfg", "max_file_size: 62914560", ""},
      {"cfg.v1.DlpIdentificationCfg", "max_file_size: 62914561", "invalid DlpIdentificationCfg.MaxFileSize: " + Lte("62914560")},
      {"cfg.v1.DlpActionCfg", act, ""},
      {"cfg.v1.DlpActionCfg", act + "max_backup_file_size: 5368709120", ""},
      {"cfg.v1.DlpActionCfg", act + "max_backup_file_size: 5368709121",
       "invalid DlpActionCfg.MaxBackupFileSize: " + Lte("5368709120")},
      {"cfg.v1.DlpActionCfg", act + "backup_expiration: 180", ""},
      {"cfg.v1.DlpActionCfg", act + "backup_expiration: 181", "invalid DlpActionCfg.BackupExpiration: " + Lte("180")},
      {"cfg.v1.DlpActionCfg", "max_upload_file_size: 1",
       "invalid DlpActionCfg.BackupMaxSize: value must be inside range (0, 5368709120]"},
      {"cfg.v1.DlpActionCfg", "backup_max_size: 5368709120 max_upload_file_size: 1", ""},
      {"cfg.v1.DlpActionCfg", "backup_max_size: 5368709121 max_upload_file_size: 1",
       "invalid DlpActionCfg.BackupMaxSize: value must be inside range (0, 5368709120]"},
      {"cfg.v1.DlpActionCfg", "backup_max_size: 1",
       "invalid DlpActionCfg.MaxUploadFileSize: value must be inside range (0, 20971520]"},
      {"cfg.v1.DlpActionCfg", "backup_max_size: 1 max_upload_file_size: 20971520", ""},
      {"cfg.v1.DlpActionCfg", "backup_max_size: 1 max_upload_file_size: 20971521",
       "invalid DlpActionCfg.MaxUploadFileSize: value must be inside range (0, 20971520]"},
      // cfg.v1 screen watermark
      {"cfg.v1.ScreenWatermarkCfg", "", "invalid ScreenWatermarkCfg.CfgVersion: value length must be at least 1 runes"},
      {"cfg.v1.ScreenWatermarkCfg", "cfg_version: " + Wide(1) + " cfg_sync_interval: 600", ""},
      {"cfg.v1.ScreenWatermarkCfg", "watermark_rotation_angle: 200",
       "invalid ScreenWatermarkCfg.CfgVersion: value length must be at least 1 runes"},
      {"cfg.v1.ScreenWatermarkCfg", R"(cfg_version: "v" cfg_sync_interval: 599)",
       "invalid ScreenWatermarkCfg.CfgSyncInterval: " + Gte("600")},
      {"cfg.v1.ScreenWatermarkCfg", wm + "watermark_text_color_red: 255 watermark_text_color_green: 255 "
       "watermark_text_color_blue: 255 watermark_transparency: 100 watermark_rotation_angle: 180", ""},
      {"cfg.v1.ScreenWatermarkCfg", wm + "watermark_text_color_red: 256",
       "invalid ScreenWatermarkCfg.WatermarkTextColorRed: value must be inside range [0, 255]"},
      {"cfg.v1.ScreenWatermarkCfg", wm + "watermark_text_color_green: 256",
       "invalid ScreenWatermarkCfg.WatermarkTextColorGreen: value must be inside range [0, 255]"},
      {"cfg.v1.ScreenWatermarkCfg", wm + "watermark_text_color_blue: 256",
       "invalid ScreenWatermarkCfg.WatermarkTextColorBlue: value must be inside range [0, 255]"},
      {"cfg.v1.ScreenWatermarkCfg", wm + "watermark_transparency: 101",
       "invalid ScreenWatermarkCfg.WatermarkTransparency: value must be inside range [0, 100]"},
      {"cfg.v1.ScreenWatermarkCfg", wm + "watermark_rotation_angle: 181",
       "invalid ScreenWatermarkCfg.WatermarkRotationAngle: value must be inside range [0, 180]"},
      // cfg.v2
      {"cfg.v2.AVCfg", "", "invalid AVCfg.CfgVersion: " + kRunes3},
      {"cfg.v2.AVCfg", R"(cfg_version: "12" cfg_sync_interval: 600)", "invalid AVCfg.CfgVersion: " + kRunes3},
      {"cfg.v2.AVCfg", R"(cfg_version: "1.0")", "invalid AVCfg.CfgSyncInterval: " + Gte("60")},
      {"cfg.v2.AVCfg", R"(cfg_version: "1.0" cfg_sync_interval: 59)", "invalid AVCfg.CfgSyncInterval: " + Gte("60")},
      {"cfg.v2.AVCfg", R"(cfg_version: "1.0" cfg_sync_interval: 60)", ""},
      {"cfg.v2.AVCfg", R"(cfg_version: "1.0.1" cfg_sync_interval: 600 report_cfg { report_interval: 30 })",
       "invalid AVCfg.ReportCfg: " + kEmb + kCause + "invalid AVEventReportOpt.ReportInterval: " + Gte("60")},
      {"cfg.v2.AVCfg", R"(cfg_version: "1.0.1" cfg_sync_interval: 600 report_cfg { report_interval: 60 }
                         white_list_info { proc_skipped { mac_process { process_arg { exact {} } } } file_skipped { mac_file {} } }
                         on_access_scan_cfg { scan_scene { key: "x" value: true } sensitive_file_scan { file_type {} } }
                         schedule_scan_cfg { scan_path { custom_path {} } })", ""},
      {"cfg.v2.AVEventReportOpt", "report_interval: 59", "invalid AVEventReportOpt.ReportInterval: " + Gte("60")},
      {"cfg.v2.AVEventReportOpt", "report_interval: 60", ""},
      {"cfg.v2.DlpCfg", "", "invalid DlpCfg.CfgSyncInterval: " + Gte("60")},
      {"cfg.v2.DlpCfg", "cfg_sync_interval: 59", "invalid DlpCfg.CfgSyncInterval: " + Gte("60")},
      {"cfg.v2.DlpCfg", "cfg_sync_interval: 60", ""},
      {"cfg.v2.DlpCfg", "cfg_sync_interval: 60 ctrl_cfg { action_ctrl {} }",
       "invalid DlpCfg.CtrlCfg: " + kEmb + kCause + "invalid DlpCtrlCfg.ActionCtrl: " + kEmb + kCause +
           "invalid DlpActionCtrlCfg.DiskRemainLimit: " + Gte("1073741824")},
      {"cfg.v2.DlpCfg", "cfg_sync_interval: 60 ctrl_cfg { event_reporter_ctrl {} }",
       "invalid DlpCfg.CtrlCfg: " + kEmb + kCause + "invalid DlpCtrlCfg.EventReporterCtrl: " + kEmb + kCause +
           "invalid DlpEventReporterCtrlCfg.ReportInterval: " + Gte("60")},
      {"cfg.v2.DlpCfg", "cfg_sync_interval: 30 ctrl_cfg { action_ctrl {} }", "invalid DlpCfg.CfgSyncInterval: " + Gte("60")},
      {"cfg.v2.DlpCfg", "cfg_sync_interval: 60 ctrl_cfg { action_ctrl {} disk_scanner_ctrl {} }",
       "invalid DlpCfg.CtrlCfg: " + kEmb + kCause + "invalid DlpCtrlCfg.DiskScannerCtrl: " + kEmb + kCause +
           "invalid DlpDiskScannerCtrlCfg.DiskScannerInterval: " + Gte("86400")},
      {"cfg.v2.DlpCfg", R"(cfg_sync_interval: 60 data_discovery_cfg { sensitive_file_detect_rules { detect_file_type { user_defined_type {} } } }
                          engine_cfg { rules { event_source_cfg { mac_audit_software_read { process_arg {} } } } })", ""},
      {"cfg.v2.DlpDiskScannerCtrlCfg", "disk_scanner_interval: 86399",
       "invalid DlpDiskScannerCtrlCfg.DiskScannerInterval: " + Gte("86400")},
      {"cfg.v2.DlpDiskScannerCtrlCfg", "disk_scanner_interval: 86400", ""},
      {"cfg.v2.DlpActionCtrlCfg", "disk_remain_limit: 1073741823",
       "invalid DlpActionCtrlCfg.DiskRemainLimit: " + Gte("1073741824")},
      {"cfg.v2.DlpActionCtrlCfg", "disk_remain_limit: 1073741824", ""},
      {"cfg.v2.DlpEventReporterCtrlCfg", "report_interval: 59", "invalid DlpEventReporterCtrlCfg.ReportInterval: " + Gte("60")},
      {"cfg.v2.DlpEventReporterCtrlCfg", "report_interval: 60", ""},
      {"cfg.v2.DlpEventReporterCtrlCfg", "report_interval: 4294967295", ""},
      // event.v1
      {"event.v1.AVEvent", "event_id: " + Id(32), "invalid AVEvent.ScanId: " + kRunes32},
      {"event.v1.AVEvent", "event_id: " + Id(31) + " scan_id: " + Id(31), "invalid AVEvent.EventId: " + kRunes32},
      {"event.v1.AVEvent", "event_id: " + Id(32) + " scan_id: " + Id(32), ""},
      {"event.v1.AVEvent", "event_id: " + Id(32) + " scan_id: " + Id(32) + " threat_file { risk_status: Deleted }", ""},
      {"event.v1.AVEventRequest", "events { event_id: " + Id(32) + " }",
       "invalid AVEventRequest.Events[0]: " + kEmb + kCause + "invalid AVEvent.ScanId: " + kRunes32},
      {"event.v1.AVEventUpdate", "event_id: " + Id(31), "invalid AVEventUpdate.EventId: " + kRunes32},
      {"event.v1.AVEventUpdate", "event_id: " + Id(32), ""},
      {"event.v1.AVEventUpdateRequest", "events { event_id: " + Id(32) + " } events { event_id: " + Id(31) + " }",
       "invalid AVEventUpdateRequest.Events[1]: " + kEmb + kCause + "invalid AVEventUpdate.EventId: " + kRunes32},
      {"event.v1.AVEventResp", "", ""},
      {"event.v1.AVEventResp", "success_result {}", ""},
      {"event.v1.DevCtrlEvent", "event_id: " + Id(31), "invalid DevCtrlEvent.EventId: " + kRunes32},
      {"event.v1.DevCtrlEvent", "event_id: " + Id(32), ""},
      {"event.v1.DevCtrlEventRequest", "", ""},
      {"event.v1.DevCtrlEventRequest", "events {}",
       "invalid DevCtrlEventRequest.Events[0]: " + kEmb + kCause + "invalid DevCtrlEvent.EventId: " + kRunes32},
      {"event.v1.DlpEvent", "event_id: " + Id(31), "invalid DlpEvent.EventId: " + kRunes32},
      {"event.v1.DlpEvent", "event_id: " + Id(32) + " leak_type: DLP_SOURCE_TYPE_USB app_leak {} target_svn_repo {}", ""},
      {"event.v1.DlpEventRequest", "events { event_id: " + Id(31) + " }",
       "invalid DlpEventRequest.Events[0]: " + kEmb + kCause + "invalid DlpEvent.EventId: " + kRunes32},
      {"event.v1.DlpEventResp", "failed_result {}", ""},
      {"event.v1.BrowserHistoryData", "event_id: " + Id(31), "invalid BrowserHistoryData.EventId: " + kRunes32},
      {"event.v1.BrowserHistoryData", "event_id: " + Id(32), ""},
      {"event.v1.BrowserDownloadData", "event_id: " + Id(31), "invalid BrowserDownloadData.EventId: " + kRunes32},
      {"event.v1.BrowserDownloadData", "event_id: " + Id(32), ""},
      {"event.v1.BrowserForensicsEvent", "", ""},
      {"event.v1.BrowserForensicsEvent", "browser_download_data {} browser_history_data {}",
       "invalid BrowserForensicsEvent.BrowserHistoryData[0]: " + kEmb + kCause +
           "invalid BrowserHistoryData.EventId: " + kRunes32},
      {"event.v1.BrowserForensicsEvent", "browser_history_data { event_id: " + Id(32) + " } browser_download_data {}",
       "invalid BrowserForensicsEvent.BrowserDownloadData[0]: " + kEmb + kCause +
           "invalid BrowserDownloadData.EventId: " + kRunes32},
      {"event.v1.LogEntry", "event_id: " + Id(31), "invalid LogEntry.EventId: " + kRunes32},
      {"event.v1.LogEntry", "event_id: " + Id(32), ""},
      {"event.v1.LogEntries", "", ""},
      {"event.v1.LogEntries", "entries { event_id: " + Id(32) + " } entries {}",
       "invalid LogEntries.Entries[1]: " + kEmb + kCause + "invalid LogEntry.EventId: " + kRunes32},
      // event.v2
      {"event.v2.AVEvent", "event_id: " + Id(31), "invalid AVEvent.EventId: " + kRunes32},
      {"event.v2.AVEvent", "event_id: " + Id(32), ""},
      {"event.v2.AVEvent", "event_id: " + Wide(32), ""},
      {"event.v2.AVEvent", "event_id: " + Wide(31), "invalid AVEvent.EventId: " + kRunes32},
      {"event.v2.AVEvent", "event_id: " + Id(31) + " scan_task { scan_id: " + Id(1) + " }", "invalid AVEvent.EventId: " + kRunes32},
      {"event.v2.AVEvent", "event_id: " + Id(32) + " config_desc {} threat_file {}", ""},
      {"event.v2.ScanTask", "scan_id: " + Id(31), "invalid ScanTask.ScanId: " + kRunes32},
      {"event.v2.ScanTask", "scan_id: " + Id(32), ""},
      {"event.v2.AVEventRequest",
       "device_desc {} events { event_id: " + Id(32) + " } events { event_id: " + Id(32) + " scan_task { scan_id: " + Id(31) + " } }",
       "invalid AVEventRequest.Events[1]: " + kEmb + kCause + "invalid AVEvent.ScanTask: " + kEmb + kCause +
           "invalid ScanTask.ScanId: " + kRunes32},
      {"event.v2.AVEventRequest",
       "events { event_id: " + Id(32) + " } events { event_id: " + Id(32) + " } events { event_id: " + Id(3) + " }",
       "invalid AVEventRequest.Events[2]: " + kEmb + kCause + "invalid AVEvent.EventId: " + kRunes32},
      {"event.v2.DlpEvent", "event_id: " + Id(31), "invalid DlpEvent.EventId: " + kRunes32},
      {"event.v2.DlpEvent", "event_id: " + Id(32), ""},
      {"event.v2.DlpEventRequest", "events { event_id: " + Id(31) + " }",
       "invalid DlpEventRequest.Events[0]: " + kEmb + kCause + "invalid DlpEvent.EventId: " + kRunes32},
      {"event.v2.DlpEventRequest", "", ""},
      {"event.v2.EventResponse", "success_result {}", ""},
      // the rule tree declares nothing
      {"engine.v1.StringMatchEngine", "", ""},
      {"engine.v1.StringMatchEngine", "or_rules { rules { not_rule { matcher { contain_sensitive_data {} } } } rules {} }", ""},
  };
  return c;
}

TEST(AgentProtoValidate, RuleTable) {
  // Cases() returns a temporary that the range-for keeps alive until the loop ends, so the
  // reference c stays valid.
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.type + " {" + c.text + "}");
    auto d = ap::FindMessage(c.type);
    ASSERT_TRUE(d.ok());
    auto msg = ap::NewMessage(*d);
    // A row with a misspelled field stops the test instead of passing as an accidental empty
    // message.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.text, msg.get()));
    auto err = ap::Validate(*msg);
    // A valid message yields an empty string, so one compare covers both kinds of row: a missing
    // error and an unexpected one both show up with their texts side by side.
    EXPECT_EQ(err ? err->Error() : "", c.error);
  }
}

// Checks the error as a structure rather than as text. The request is built so that the failure
// lies two levels down, which gives three linked records: request, event, scan task.
TEST(AgentProtoValidate, ErrorRecordParts) {
  namespace e2 = quorvane::ostralune::event::v2;
  e2::AVEventRequest req;
  // Event 0 is fully valid, so the walk has to go past it and the reported index must be 1.
  req.add_events()->set_event_id(std::string(32, 'a'));
  req.add_events()->mutable_scan_task()->set_scan_id("x");
  // Event 1 needs a valid id of its own. Without it the error would be AVEvent.EventId and the
  // chain would end one level too early, as the event's own id is reported before its scan task.
  req.mutable_events(1)->set_event_id(std::string(32, 'b'));
  auto err = ap::Validate(req);
  ASSERT_TRUE(err);
  // The name is the message type plus ValidationError, without the package or version.
  EXPECT_EQ(err->ErrorName(), "AVEventRequestValidationError");
  EXPECT_EQ(err->Field(), "Events[1]");
  EXPECT_EQ(err->Reason(), "embedded message failed validation");
  // The flag marks a failure of a map key; a list element is not one.
  EXPECT_FALSE(err->Key());
  // Each Cause() is checked before the next is followed, since it is null at the end of the chain.
  ASSERT_NE(err->Cause(), nullptr);
  EXPECT_EQ(err->Cause()->ErrorName(), "AVEventValidationError");
  ASSERT_NE(err->Cause()->Cause(), nullptr);
  EXPECT_EQ(err->Cause()->Cause()->ErrorName(), "ScanTaskValidationError");
  // The scan task broke a rule itself, so it has no cause: the innermost record is the one whose
  // reason tells what to correct.
  EXPECT_EQ(err->Cause()->Cause()->Cause(), nullptr);
  // Validation leaves the message as it was; an absent message is valid.
  EXPECT_EQ(req.events(1).scan_task().scan_id(), "x");
  // The cast selects the form that takes a pointer; a bare nullptr carries no message type.
  EXPECT_FALSE(ap::Validate(static_cast<const google::protobuf::Message*>(nullptr)));
}

// Builds the records by hand, because the table has no failing rule on a nested type or on a map
// key.
TEST(AgentProtoValidate, NestedNamesAndKeyPrefix) {
  // A nested type is named with its parent and an underscore, and ErrorName() uses that name
  // unchanged.
  ap::ValidationError inner("StringMatchEngine_Set", "Rules[0]", "r");
  EXPECT_EQ(inner.ErrorName(), "StringMatchEngine_SetValidationError");
  // The fifth argument turns "invalid M.F: r" into "invalid key for M.F: r"; the null before it
  // means there is no cause.
  ap::ValidationError keyed("M", "F", "r", nullptr, true);
  EXPECT_EQ(keyed.Error(), "invalid key for M.F: r");
}

// Mind the sense of the checks: true means that an error came back. scan_id needs 32 code points,
// so the three strings lie just below, at and just above the limit by the count expected here.
TEST(AgentProtoValidate, InvalidBytesCountOneRuneEach) {
  // Only reachable from code (decoding refuses such strings): each stray
  // byte counts as one code point, as the rule's definition says.
  quorvane::ostralune::event::v2::ScanTask task;
  // This is 32 bytes but 31 code points, so a byte count would wrongly accept it.
  task.set_scan_id(std::string(30, 'a') + "\xC3\xA9");  // 31 code points
  EXPECT_TRUE(ap::Validate(task));
  // C3 opens a two-byte character and FF cannot continue it, so they count separately: 30 + 2 =
  // 32. Taking the pair as one character would give 31 and an error.
  task.set_scan_id(std::string(30, 'a') + "\xC3\xFF");  // 32: two stray bytes
  EXPECT_FALSE(ap::Validate(task));
  // E2 82 lacks its third byte, so both bytes count: 31 + 2 = 33. The check would fail if the
  // broken tail were dropped, as that leaves 31.
  task.set_scan_id(std::string(31, 'a') + "\xE2\x82");  // 33: truncated sequence
  EXPECT_FALSE(ap::Validate(task));
}

// Shows that Validate copes with deep nesting. The tree is built in memory and never decoded, so
// no parser depth limit comes into play.
TEST(AgentProtoValidate, DeepTreeIsValid) {
  quorvane::ostralune::engine::v1::StringMatchEngine root;
  auto* node = &root;
  // Each step adds two nested messages, the rule set and one rule inside it, so the leaf lies 4000
  // messages below root. node points into root, which owns the whole tree.
  for (int i = 0; i < 2000; ++i) node = node->mutable_and_rules()->add_rules();
  node->set_any(false);
  // No rule is declared in this tree, so no error is expected whatever the depth.
  EXPECT_FALSE(ap::Validate(root));
}

}  // namespace
