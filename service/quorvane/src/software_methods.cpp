// Software methods of the front end.
#include <chrono>

#include "qv/i18n/i18n.h"
#include "qv/quorvane/quorvane.h"
#include "qv/service/logger.h"

namespace qv::quorvane {

// --- User-started installs: installSoftware and getInstallTaskInfo. ---

namespace {

appmng::InstallCmd Cmd(const ::server::InstallCmd& c) { return {c.arg(), c.index()}; }

grpc::Status Fail(const std::string& text) { return grpc::Status(grpc::StatusCode::UNKNOWN, text); }

}  // namespace

grpc::Status QuorVane::InstallSoftware(grpc::ServerContext*, const ::server::InstallSoftwareRequest& req,
                                       ::server::CodeResponse* reply) {
  if (req.packagekey().empty() || req.packagepath().empty()) {
    reply->set_code(-7003);
    reply->set_message("Invalid request");
    return grpc::Status::OK;
  }
  auto installs = hooks_.installs.installs ? hooks_.installs.installs() : nullptr;
  if (!installs) {
    reply->set_code(-7001);
    reply->set_message(i18n::Value("appmng.service.error"));
    return grpc::Status::OK;
  }
  appmng::InstallAppParams params{req.bundleid(), req.publisher(), req.softwarename(), req.version(), {}, {},
                                  req.installdir()};
  if (req.has_silentinstallarg()) params.SilentInstallArg = Cmd(req.silentinstallarg());
  if (req.has_installdirarg()) params.InstallDirArg = Cmd(req.installdirarg());
  QVLOG("InstallSoftware key: {}, path: {}, params: bundle={} name={} version={}\n", req.packagekey(),
        req.packagepath(), params.BundleID, params.SoftwareName, params.Version);
  if (Error e = installs->DoInstall(req.packagepath(), req.packagekey(), params); !e.ok()) {
    QVLOG("install failed, key: {}, path: {}, err: {}\n", req.packagekey(), req.packagepath(), e.Text());
    reply->set_code(-7004);
    reply->set_message("Install error");
    return grpc::Status::OK;
  }
  reply->set_code(0);
  return grpc::Status::OK;
}

grpc::Status QuorVane::GetInstallTaskInfo(const ::server::GetInstallTaskInfoRequest& req,
                                          StreamHandle<::server::InstallTaskInfoResponse>* stream) {
  const std::string key = req.packagekey();
  if (key.empty()) return Fail("Invalid request");
  appmng::CheckInstallParam param{req.bundleid(), req.publisher(), req.softwarename(), req.version(),
                                  req.enableinstallcheck()};
  QVLOG("GetInstallTaskInfo start, key: {}, params: bundle={} check={}\n", key, param.BundleID,
        param.EnableInstallCheck);
  const InstallHooks& h = hooks_.installs;
  Clock& clock = *h.clock;
  const Clock::MonoTime deadline = clock.Mono() + h.status_timeout;
  // However the stream ends, the task is forgotten.
  struct Forget {
    const InstallHooks& h;
    const std::string& key;
    ~Forget() {
      if (auto i = h.installs ? h.installs() : nullptr) i->user().DeleteInstallTask(key);
    }
  } forget{h, key};
  for (;;) {
    auto installs = h.installs ? h.installs() : nullptr;
    if (!installs) return Fail(i18n::Value("appmng.service.error"));
    auto status = installs->user().GetInstallTaskInfo(key, param);
    if (!status.ok()) {
      QVLOG("GetInstallTaskInfo err: {}\n", status.error().Text());
      return Fail(status.error().Text());
    }
    ::server::InstallTaskInfoResponse out;
    out.set_status(static_cast<::server::InstallStatus>(*status));
    (void)stream->Send(out);  // a client that went away is seen below
    if (*status != appmng::kInstalling) {
      QVLOG("GetInstallTaskInfo finish, key: {}, status: {}\n", key, *status);
      return grpc::Status::OK;
    }
    // Wait for the next poll, the time limit or the client's going, in short
    // steps so that a client that went away is noticed.
    const Clock::MonoTime next = clock.Mono() + h.status_poll;
    while (clock.Mono() < next) {
      if (clock.Mono() >= deadline) return Fail("install timeout");
      if (stream->Context()->IsCancelled() || stop_.Cancelled()) return grpc::Status::OK;
      auto step = std::min<Clock::MonoTime::duration>(std::chrono::milliseconds(100), next - clock.Mono());
      if (clock.Sleep(step, stop_)) return grpc::Status::OK;
    }
    if (clock.Mono() >= deadline) return Fail("install timeout");
  }
}

// --- End of the user-started installs. ---

}  // namespace qv::quorvane
