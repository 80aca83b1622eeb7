// The child-process manager: keeps the endpoint-security agent running under
// the service with a pipe link on its descriptors 3 and 4, watches its
// heartbeats, restarts it, ends agents left over from an earlier run, and
// pushes the login state (event 5) and the company settings (event 7).
//
// Tasks: the supervision loop ("process-manager"), the push task
// ("process-push", events 5 and 7 in the order asked), one close task per
// closed child ("process-close"), and each child node's own tasks.
//
// Locks, in this order: processesMutex_ (children by type) ->
// webSocketMsgsCacheMutex_ (push messages kept for absent children) ->
// closing_mu_ (children of a type still being closed) -> closers_mu_ (close tasks).
// OnEventIPCJson holds processesMutex_ for writing for its whole run, so
// events of all children are handled one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "qv/clock.h"
#include "qv/config/config.h"
#include "qv/context.h"
#include "qv/error.h"
#include "qv/ipc/node.h"
#include "qv/queue.h"
#include "qv/thread.h"

namespace qv::process {

inline constexpr int kAgentType = 1;  // the only child type
inline constexpr char kNotFindProcess[] = "not find process";
inline constexpr char kNotFindProcessFromNode[] = "not find process from node";

// The manager's timings, on its clock.
struct Timings {
  std::chrono::milliseconds start_delay{3000};       // before the first pass
  std::chrono::milliseconds pass_interval{5000};     // between start and heartbeat check
  std::chrono::milliseconds heartbeat_limit{60000};  // silence that gets a child killed
  std::chrono::milliseconds term_grace{5000};        // TERM (or a quit notice) to KILL
};

struct ManagerOptions {
  explicit ManagerOptions(Clock& c = RealClock()) : clock(c) {}
  Clock& clock;  // every wait, grace period and heartbeat age
  std::string base_dir;  // empty: the service's own (helper::GetCurrentPath)
  Timings timings;
  // The configuration record; empty: config::Share.
  std::function<config::Config()> config;
  // The management server's cookie list for event 5; empty: DefaultCookies.
  std::function<std::vector<ipc::DataJson_Cookie>(const config::Config&)> cookies;
};

// The cookie list of event 5 from the configuration alone: the device_id and
// device_name cookies (URL-escaped, secure, HTTP-only), then the stored login
// cookies with name and value only.
std::vector<ipc::DataJson_Cookie> DefaultCookies(const config::Config& c);

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Closes the link; with kill sends TERM. Waits for the exit; a child still
  // there after the grace period is killed (KILL), so two never run at once.
  virtual Error Close(bool kill) = 0;
  virtual std::string CommandLine() const = 0;
  virtual ipc::Node& IpcNode() = 0;
  virtual std::string Name() const = 0;
  virtual int64_t Pid() const = 0;
  virtual int Type() const = 0;
  // True once the child has exited (reaps it; never waits).
  virtual bool Exited() = 0;
};

struct ChildProcessInfo {
  Clock::MonoTime LastHeartbeat;  // on the manager's clock
  bool IsStarted = false;
  std::shared_ptr<ChildProcess> Process;
  bool IsDisconnect(Clock::MonoTime now, std::chrono::milliseconds limit) const { return now - LastHeartbeat > limit; }
};

class Manager : public ipc::EventProc {
 public:
  explicit Manager(ManagerOptions opts);
  ~Manager() override;  // Close
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the supervision loop.
  void Start();
  // Ends the loop, tells every child to quit, waits for every task.
  void Close();

  // Events 5 and 7 to the child of `type`; "not find process" without one.
  Error UpdateUserToken(int type, bool logout);
  Error UpdateCompanyInfo(int type);
  // The same for every type that takes them; errors are ignored.
  void UpdateUserTokenToNeedProcess(bool logout);
  void UpdateCompanyInfoToNeedProcess();
  bool NeedUpdateUserToken(int type) const;

  // Event 6 to the child; without one the message is kept (oldest first)
  // and sent after its next start, and the answer is "not find process".
  Error SendWebsocketMsg(int type, const std::string& action, const std::string& message);
  // Event 4001 to the child; "not find process" without one.
  Error SecurityTrigger(int type, int64_t trigger_type);
  // Event 3 to the child, which is then closed without kill.
  Error NotifyQuitChildProcess(int type);
  std::optional<ChildProcessInfo> FindProcess(int type);
  Error CloseChildProcess(int type, bool kill);

  // Handlers of a child's events, by event type.
  using EventProcs = std::map<uint16_t, ipc::EventProc*>;
  // Registers each handler on the node of the child of `type` with the
  // overwrite flag; the last registration error, or "not find process".
  Error RegisterEventProc(int type, const EventProcs& handlers, bool overwrite);
  // Starts the child of `type` when none is held, or when `force` (a held one
  // is closed with kill first), as the supervision pass does; then registers
  // the manager and `handlers` (with the overwrite flag) on its node, starts
  // reading (the error returned) and saves the cache file on another task.
  // With a child held and no force nothing happens.
  Error LaunchChildProcess(int type, bool force, const EventProcs& handlers, bool overwrite);

  // Handles events 1, 2 and 4 of a child's node.
  Error OnEventIPCJson(ipc::Node& node, const ipc::DataJson& event) override;
  Error OnEventIPCProtobuf(ipc::Node&, uint16_t, const uint8_t*, size_t) override { return Error(); }

  const std::string& CacheFilePath() const { return processesCacheFilePath_; }

 private:
  void ManagerLoopRoutine();
  void terminateUnhandledProcessFromCache();
  void InspectChildProcess();
  void CheckProcessAlive();
  void WaitClosing(int type);
  Result<std::shared_ptr<ChildProcess>> createProcess(int type);
  void RegisterEventProcManager(ipc::Node& node);
  void sendCachedWebsocketMsgs(int type, ipc::Node& node);
  void closeProcessNoLock(int type, bool kill);
  void saveCache();
  void PushRoutine();
  void Push(std::function<void()> job);
  Error sendLocked(int type, uint16_t event, const ipc::Payload& payload);

  const ManagerOptions opts_;
  const std::string base_dir_;
  const std::string processesCacheFilePath_;

  std::shared_mutex processesMutex_;
  std::map<int, ChildProcessInfo> processes_;

  std::mutex webSocketMsgsCacheMutex_;
  std::map<int, std::vector<ipc::DataJson_WebsocketMsg>> webSocketMsgsCache_;

  std::mutex closing_mu_;
  std::condition_variable closing_cv_;
  std::map<int, int> closing_;  // type -> children of it not yet exited

  struct Closer {
    std::shared_ptr<std::atomic<bool>> done;
    Thread task;
  };
  std::mutex closers_mu_;
  std::list<Closer> closers_;

  Context stop_;
  BoundedQueue<std::function<void()>> pushes_{64};
  Thread loop_, push_task_;
  std::once_flag closed_;
};

// The process-wide manager: made and started by NewProcessManager (once;
// later calls return the same one), null before.
Manager* GlobalManager();
Manager& NewProcessManager(ManagerOptions opts = ManagerOptions());

}  // namespace qv::process
