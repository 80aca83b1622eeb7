// The eleven methods of the desktop client's interface over a Backend.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "qv/agent/gui/backend.h"
#include "qv/agent/gui/daemon_job.h"
#include "quorvane_ostralune.grpc.pb.h"

namespace qv::agent::gui {

namespace pb = ::ostralune;
using Empty = ::google::protobuf::Empty;

// Whether the caller behind a gRPC peer text may be served.
using PeerCheck = std::function<bool(const std::string& peer)>;

class Service final : public pb::QuorvaneOstraluneService::Service {
 public:
  Service(std::shared_ptr<Backend> backend, const GuiOptions& opts, PeerCheck may_call)
      : backend_(std::move(backend)), opts_(opts), may_call_(std::move(may_call)) {}

  grpc::Status GetAvModuleStatus(grpc::ServerContext* ctx, const Empty* req,
                                 pb::GetAvModuleStatusResponse* out) override;
  grpc::Status GetModuleStatus(grpc::ServerContext* ctx, const Empty* req, pb::GetModuleStatusResponse* out) override;
  grpc::Status GetLatestAvScanningResult(grpc::ServerContext* ctx, const Empty* req,
                                         pb::AvScanningResultResponse* out) override;
  grpc::Status LaunchAvScanning(grpc::ServerContext* ctx, const Empty* req, pb::AvScanningResultResponse* out) override;
  grpc::Status StopAvScanning(grpc::ServerContext* ctx, const Empty* req, pb::AvOperationResponse* out) override;
  grpc::Status DoQuarantineOperation(grpc::ServerContext* ctx, const pb::AvScanningThreatItem* req,
                                     pb::AvOperationResponse* out) override;
  grpc::Status GetAvQuarantineZoneItems(grpc::ServerContext* ctx, const Empty* req,
                                        pb::GetAvQuarantineZoneItemsResponse* out) override;
  grpc::Status DeleteAvQuarantineZoneItem(grpc::ServerContext* ctx, const pb::AvQuarantineZoneItem* req,
                                          pb::AvOperationResponse* out) override;
  grpc::Status RestoreAvQuarantineZoneItem(grpc::ServerContext* ctx, const pb::AvQuarantineZoneItem* req,
                                           pb::AvOperationResponse* out) override;
  grpc::Status GetAsyncNotificationData(grpc::ServerContext* ctx, const pb::GetAsyncNotificationDataRequest* req,
                                        pb::GetAsyncNotificationDataResponse* out) override;
  grpc::Status CheckMacosPermission(grpc::ServerContext* ctx, const Empty* req,
                                    pb::CheckMacosPermissionResponse* out) override;

 private:
  bool Allowed(grpc::ServerContext* ctx) const;
  pb::AvScanningThreatItem ThreatItem(const AVEvent& event);
  // Stored threats whose files are in place; clean only when there are none
  // and the latest scan read in full every file of it still in place
  // (otherwise the message says what was not scanned).
  void LatestResult(pb::AvScanningResultResponse* out);
  // The scan the client starts, bounded by opts_.scan_limit and by the
  // client's own cancellation.
  void ActiveScan(grpc::ServerContext* ctx);

  std::shared_ptr<Backend> backend_;
  const GuiOptions& opts_;
  PeerCheck may_call_;
  std::mutex check_mu_;  // held by the one CheckMacosPermission that runs; taken only with try_lock
};

// Sends the stop; a transport error is returned, a refusal only logged.
Error StopScan(Backend& backend, const Context& ctx);

}  // namespace qv::agent::gui
