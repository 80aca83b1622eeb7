/*
 * Answers the backend calls that depend on the shield daemon, the audit controller or the console
 * session. Status and stop requests look up the bridge job on each call, make one RPC and copy the
 * reply into the GUI's own types, so a missing bridge and a failed RPC both reach the caller as
 * errors. The three threat-file operations here refuse with one shared error.
 */
#include "qv/agent/gui/shield_backend.h"

#include "qv/agent/bridge/shield/daemon_job.h"
#include "qv/agent/jobmng/manager.h"
#include "qv/agent/openbsm/controller.h"
#include "qv/console/console.h"
#include "qv/paths.h"

namespace qv::agent::gui {
namespace {

namespace shield = bridge::shield;

Result<std::shared_ptr<shield::ShieldDaemonJob>> Bridge() {
  auto job = shield::DefaultQuorvaneShieldBridge();
  if (!job) return shield::ErrInvalidGrpcClient();
  return job;
}

const Error& ErrNoAntivirus() {
  static const Error e("antivirus jobs are not running");
  return e;
}

}  // namespace

bool ShieldBackend::DlpReceiving() {
  // A null job and a job of another type both give a null cast, so either reads as not receiving.
  auto c = std::dynamic_pointer_cast<openbsm::Controller>(
      jobmng::GetJobRegistry().LoadDaemonJob(openbsm::kControllerJobName));
  return c != nullptr && c->Receiving();
}

Result<ModuleStatus> ShieldBackend::FetchModuleStatus() {
  auto job = Bridge();
  if (!job.ok()) return job.error();
  auto reply = (*job)->FetchQuorvaneShieldStatus(shield::CallCtx{}, shield::Empty{});
  if (!reply.ok()) return reply.error();
  return ModuleStatus{reply->av_module_enabled(), reply->edlp_module_enabled()};
}

Result<AVEvent> ShieldBackend::QueryEvent(const std::string&) { return ErrNoAntivirus(); }
Error ShieldBackend::QuarFile(const AVEvent&) { return ErrNoAntivirus(); }
Error ShieldBackend::RecoverFile(const AVEvent&) { return ErrNoAntivirus(); }

Result<StopReply> ShieldBackend::StopScanning(const Context& ctx) {
  auto job = Bridge();
  if (!job.ok()) return job.error();
  auto reply = (*job)->AntiVirusStopScanning(shield::CallCtx{ctx, std::nullopt}, shield::Empty{});
  if (!reply.ok()) return reply.error();
  // A refusal by the daemon is a reply with success false, kept apart from the error above.
  return StopReply{reply->success(), reply->message()};
}

std::string ShieldBackend::ConsoleHomeDir() {
  // Home folders are /Users/<name> on macOS, under the system root here.
  auto user = console::Owner();
  if (!user.ok() || user->empty()) return "";
  return SystemPath("/Users/" + *user);
}

}  // namespace qv::agent::gui
