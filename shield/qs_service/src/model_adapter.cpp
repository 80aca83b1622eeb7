/*
 * Copies engine and application records into protocol messages, field by field, and does nothing
 * when the target is null; the scan calls and the application calls of QuorvaneShieldImpl use it.
 */
#include "qs_service/model_adapter.h"

namespace qs_service {

void QuorvaneShieldModelAdapter::ConvertAntiVirusScanningResult(const anti_virus::FileScanningResult& record,
                                                                const anti_virus::Status& status,
                                                                pb::AntiVirusScanResult* reply) {
  if (!reply) return;
  // A scan reuses one reply for all its files, and add_malware_infos appends, so entries of the
  // previous file would otherwise show up again.
  reply->clear_malware_infos();
  reply->set_is_clean(record.IsFileClean());
  reply->set_file_name(record.GetFilePath().string());
  int type = record.GetFileType();
  if (pb::AntiVirusScanResult::FileType_IsValid(type)) {
    reply->set_file_type(static_cast<pb::AntiVirusScanResult::FileType>(type));
  }
  reply->set_level(record.GetArchiveLevel());
  if (!record.IsFileClean()) {
    for (const auto& m : record.GetMalwareInfos()) {
      auto* info = reply->add_malware_infos();
      info->set_malware_name(m.GetMalwareName());
      info->set_malware_type(m.GetMalwareType());
      info->set_malware_message(m.GetMalwareMessage());
      info->set_malware_app_flags(m.GetMalwareAppFlags());
    }
  }
  // success tells whether the scan itself worked, is_clean what the record says of the file; a
  // reader needs both.
  reply->set_success(status.ok());
  reply->set_message(status.message);
}

void QuorvaneShieldModelAdapter::ConvertOsxApp(const objc_bridge::OsxApp& app, pb::OsxApp* out) {
  if (!out) return;
  out->set_localized_name(app.GetLocalizedName());
  out->set_bundle_identifier(app.GetBundleIdentifier());
  out->set_bundle_url(app.GetBundleUrl());
  out->set_executable_url(app.GetExecutableUrl());
  out->set_launch_data(app.GetLaunchDate());
}

}  // namespace qs_service
