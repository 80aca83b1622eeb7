// Engine records to protocol messages.
#pragma once

#include "anti_virus/scanning_result.h"
#include "anti_virus/status.h"
#include "objc_bridge/running_apps.h"
#include "proto/quorvane_shield.pb.h"

namespace qs_service {

namespace pb = quorvane::ostralune::shield::v1;

class QuorvaneShieldModelAdapter {
 public:
  // Nothing happens when `reply` is null.
  static void ConvertAntiVirusScanningResult(const anti_virus::FileScanningResult& record,
                                             const anti_virus::Status& status, pb::AntiVirusScanResult* reply);
  static void ConvertOsxApp(const objc_bridge::OsxApp& app, pb::OsxApp* out);
};

}  // namespace qs_service
