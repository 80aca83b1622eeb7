/*
 * Runs the GUI service for the life of one job: it builds a new server for each listen attempt,
 * backs off after each failure, then serves until the context is cancelled.
 */
#include "qv/agent/gui/daemon_job.h"

#include <algorithm>
#include <atomic>

#include "qv/agent/log/logger.h"
#include "server.h"

namespace qv::agent::gui {
namespace {

std::atomic<std::shared_ptr<GuiDaemonJob>> g_default;

}  // namespace

GuiDaemonJob::GuiDaemonJob(std::shared_ptr<Backend> backend, GuiOptions opts)
    : StandardDaemonJob(kJobName, kPriority), backend_(std::move(backend)), opts_(std::move(opts)) {}

// Run uses backend_ and opts_, which are gone by the time a base destructor runs, so the stop has
// to be here.
GuiDaemonJob::~GuiDaemonJob() { Stop(); }

void GuiDaemonJob::Run(const Context& job_ctx) {
  const std::string where = opts_.host + ":" + std::to_string(opts_.port);
  auto pause = opts_.listen_retry;
  while (!job_ctx.Cancelled()) {
    GuiServer server(backend_, opts_);
    if (Error err = server.Listen(); !err.ok()) {
      // Another program (or a second agent) holds the port: say so and try
      // again later instead of running without serving.
      log::GuiLogger().WithError(err).Error("failed to listen on " + where + " for gui server, retrying in " +
                                            std::to_string(pause.count()) + " ms");
      if (opts_.clock.Sleep(pause, job_ctx)) return;
      // From the default 1000 ms the pauses go 2000, 4000 and so on to 32000, then stay at 60000.
      pause = std::min(pause * 2, opts_.listen_retry_max);
      continue;
    }
    log::GuiLogger().Info("gui server listen on " + opts_.host + ":" + std::to_string(server.Port()));
    if (opts_.listening) opts_.listening(server.Port());
    // The callback holds a reference to the local server, so it is removed before that server goes
    // out of scope.
    const uint64_t id = job_ctx.OnCancel([&server] { server.Interrupt(); });
    server.Serve();
    job_ctx.RemoveCallback(id);
    server.Stop();
    return;
  }
}

void SetDefaultQuorvaneGUIBridge(std::shared_ptr<GuiDaemonJob> job) { g_default.store(std::move(job)); }

std::shared_ptr<GuiDaemonJob> DefaultQuorvaneGUIBridge() { return g_default.load(); }

}  // namespace qv::agent::gui
