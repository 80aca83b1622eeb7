// The desktop client's service on 127.0.0.1:31056 as a daemon job.
//
// The front door is ours: connections are accepted by our own loop, the
// owner of each one's exact four-tuple is looked up (sock_diag, established
// connections only) and only root and the console user are handed to gRPC;
// every call checks its peer again. A listener that cannot be opened is
// retried with a growing pause, and each failure is logged.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "qv/agent/gui/backend.h"
#include "qv/agent/jobmng/job.h"
#include "qv/clock.h"

namespace qv::agent::gui {

inline constexpr const char* kJobName = "ELECTRON_SERVER_DAEMONJOB";
inline constexpr int64_t kPriority = 98;
inline constexpr const char* kListenHost = "127.0.0.1";
inline constexpr int kListenPort = 31056;

struct GuiOptions {
  // Pauses between listen attempts and the scan bound run on this clock.
  Clock& clock = RealClock();
  std::string host = kListenHost;
  int port = kListenPort;
  // First pause after a failed listen; it doubles up to listen_retry_max.
  std::chrono::milliseconds listen_retry{1'000};
  std::chrono::milliseconds listen_retry_max{60'000};
  // How long a scan the client starts may run before it is stopped.
  std::chrono::milliseconds scan_limit{600'000};
  // Who may call: root always; this account besides (the console user, the
  // owner of <root>/dev/console), "" for nobody else.
  std::function<std::string()> console_user = nullptr;
  // Account name of a uid ("" when unknown).
  std::function<std::string(uid_t)> user_name = nullptr;
  // Called with the port once the listener is open (tests).
  std::function<void(int port)> listening = nullptr;
};

class GuiServer;

class GuiDaemonJob : public jobmng::StandardDaemonJob {
 public:
  GuiDaemonJob(std::shared_ptr<Backend> backend, GuiOptions opts = {});
  ~GuiDaemonJob() override;

 protected:
  // Listens (retrying) and serves until job_ctx ends.
  void Run(const Context& job_ctx) override;

 private:
  std::shared_ptr<Backend> backend_;
  GuiOptions opts_;
};

// The agent's one GUI job, kept by start-up.
void SetDefaultQuorvaneGUIBridge(std::shared_ptr<GuiDaemonJob> job);
std::shared_ptr<GuiDaemonJob> DefaultQuorvaneGUIBridge();

}  // namespace qv::agent::gui
