#include "qv/file.h"
#include "qv/process/manager.h"

#include <signal.h>

#include <algorithm>
#include <cctype>

#include "cache_file.h"
#include "child_process.h"
#include "payloads.h"
#include "qv/helper/base.h"
#include "qv/helper/file.h"
#include "qv/kvo/kvo.h"
#include "qv/process/spawn.h"
#include "qv/service/logger.h"

namespace qv::process {
namespace {

// The types that are started, and those that get the session pushes.
const std::vector<int> kNeedProcess = {kAgentType};
const std::vector<int> NeedUserTokenProcess = {kAgentType};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string EventText(const ipc::DataJson& e) { return "{EventType:" + std::to_string(e.EventType) + " Data:{}}"; }

std::mutex g_mu;  // guards g_manager
// Lives as long as the process and is never destroyed: when the service
// exits, the agent notices by itself that its parent has gone.
Manager* g_manager = nullptr;

}  // namespace

Manager::Manager(ManagerOptions opts)
    : opts_(std::move(opts)),
      base_dir_(opts_.base_dir.empty() ? helper::GetCurrentPath() : opts_.base_dir),
      processesCacheFilePath_(JoinPath(JoinPath(base_dir_, "data"), "child_process_cache")),
      stop_(Context::Background()) {}

Manager::~Manager() { Close(); }

void Manager::Start() {
  push_task_ = Thread("process-push", [this] { PushRoutine(); });
  loop_ = Thread("process-manager", [this] { ManagerLoopRoutine(); });
}

void Manager::Close() {
  std::call_once(closed_, [this] {
    stop_.Cancel();
    { std::lock_guard l(closing_mu_); }
    closing_cv_.notify_all();
    pushes_.Close();
    // The loop first, so that no pass starts a child behind our back.
    loop_.Join();
    push_task_.Join();
    {
      std::unique_lock lock(processesMutex_);
      std::vector<int> types;
      for (const auto& [type, info] : processes_) types.push_back(type);
      for (int type : types) {
        (void)processes_[type].Process->IpcNode().SendDataJson(ipc::Event_ParentToChild_Quit);  // best effort
        closeProcessNoLock(type, false);
      }
    }
    std::list<Closer> closers;
    {
      std::lock_guard lock(closers_mu_);
      closers.swap(closers_);
    }
    closers.clear();  // joins: with stop_ raised, no grace period is waited out
  });
}

// ---- supervision ----

void Manager::ManagerLoopRoutine() {
  terminateUnhandledProcessFromCache();
  auto cookies = kvo::Subscription(kvo::kNetCookiesUpdate);
  if (!opts_.clock.Sleep(opts_.timings.start_delay, stop_)) {
    while (!stop_.Cancelled()) {
      if (cookies->Chan().TryTake()) Push([this] { UpdateUserTokenToNeedProcess(false); });
      InspectChildProcess();
      if (opts_.clock.Sleep(opts_.timings.pass_interval, stop_)) break;
      CheckProcessAlive();
    }
  }
  (void)cookies->Unsubscribe();  // leaving twice or a gone topic is no matter here
  QVLOG("<process>ManagerLoopRoutine  - stopped");
}

void Manager::terminateUnhandledProcessFromCache() {
  auto text = helper::ReadFile(processesCacheFilePath_);
  if (!text.ok()) {
    QVLOGLN("<process> loadProcessCacheData ReadFile err:", text.error());
    return;
  }
  auto list = DecodeCache(*text);
  if (!list.ok()) {
    QVLOGLN("<process> loadProcessCacheData Unmarshal err:", list.error());
    return;
  }
  for (const auto& p : *list) {
    // 0 and -1 would signal whole process groups; 1 is init.
    if (p.Pid <= 1 || p.Pid > INT32_MAX) continue;
    auto exe = ExecutableName(static_cast<pid_t>(p.Pid));
    if (!exe.ok() || Lower(*exe) != Lower(p.Name)) continue;
    if (::kill(static_cast<pid_t>(p.Pid), SIGTERM) != 0)
      QVLOGLN("<process> terminateUnhandledProcessFromCache killProcess err:", p.Pid, p.Name, ErrnoText(errno));
    else
      QVLOGLN("<process> terminateUnhandledProcessFromCache killProcess :", p.Pid, p.Name);
  }
}

void Manager::InspectChildProcess() {
  bool created = false;
  {
    std::unique_lock lock(processesMutex_);
    for (int type : kNeedProcess) {
      if (processes_.count(type) || stop_.Cancelled()) continue;
      {
        // An old child of the type that has not exited yet blocks a new one.
        std::lock_guard closing(closing_mu_);
        if (closing_[type] > 0) continue;
      }
      auto child = createProcess(type);
      if (!child.ok()) {
        QVLOGLN("createProcess err :", type, child.error());
        continue;
      }
      auto& proc = *child;
      QVLOGLN("createProcess :", type, proc->Pid(), proc->CommandLine());
      processes_[type] = ChildProcessInfo{opts_.clock.Mono(), false, proc};
      RegisterEventProcManager(proc->IpcNode());
      if (Error e = proc->IpcNode().StartChannelRead(); !e.ok()) QVLOGLN("<process> StartChannelRead err:", e);
      sendCachedWebsocketMsgs(type, proc->IpcNode());
      created = true;
    }
  }
  if (created) saveCache();
}

void Manager::CheckProcessAlive() {
  std::unique_lock lock(processesMutex_);
  std::vector<int> dead;
  auto now = opts_.clock.Mono();
  for (auto& [type, info] : processes_) {
    // Besides silence: a child that has exited, or a link whose stream broke
    // (a bad frame leaves no frame boundary to read on from).
    if (info.IsDisconnect(now, opts_.timings.heartbeat_limit) || info.Process->Exited() ||
        info.Process->IpcNode().ReadEnded())
      dead.push_back(type);
  }
  for (int type : dead) {
    QVLOGLN("<process> process not alive :", type);
    closeProcessNoLock(type, true);
  }
  // A restart right after waits for the old child's exit.
  lock.unlock();
  for (int type : dead) WaitClosing(type);
}

void Manager::WaitClosing(int type) {
  // Bounded on the clock by the close task's own limits (two grace periods)
  // and a second; the short real waits only look at the count again.
  auto deadline = opts_.clock.Mono() + opts_.timings.term_grace * 2 + std::chrono::seconds(1);
  std::unique_lock lock(closing_mu_);
  while (closing_[type] != 0 && !stop_.Cancelled() && opts_.clock.Mono() < deadline)
    closing_cv_.wait_for(lock, std::chrono::milliseconds(20));
}

Result<std::shared_ptr<ChildProcess>> Manager::createProcess(int type) {
  if (type != kAgentType) return Error("process type unknown");
  auto node = ipc::CreateNode(std::nullopt, false);
  if (!node.ok()) return node.error();
  auto handle = (*node)->RemoteHandle();
  if (!handle.ok()) {
    (void)(*node)->Close();
    return handle.error();
  }
  std::string path = JoinPath(JoinPath(base_dir_, "bin"), "quorvane-zv");
  auto pid = SpawnWithDescriptors(path, {}, *handle);
  if (!pid.ok()) {
    (void)(*node)->Close();
    return pid.error();
  }
  return std::shared_ptr<ChildProcess>(
      std::make_shared<ProcessDarwin>(type, path, *pid, std::move(*node), opts_.timings.term_grace, stop_,
                                   opts_.clock));
}

void Manager::RegisterEventProcManager(ipc::Node& node) {
  for (uint16_t t : {ipc::Event_ChildToParent_Heartbeat, ipc::Event_ChildToParent_Started, ipc::Event_ChildToParent_Quit})
    (void)node.RegisterEventProc(t, this, false);  // a fresh node has no handlers
}

void Manager::sendCachedWebsocketMsgs(int type, ipc::Node& node) {
  std::lock_guard lock(webSocketMsgsCacheMutex_);
  auto it = webSocketMsgsCache_.find(type);
  if (it == webSocketMsgsCache_.end()) return;
  for (const auto& msg : it->second)
    (void)node.SendDataJson(ipc::Event_ParentToChild_WebsocketMsg, msg);  // a full queue drops it, as for any push
  QVLOGLN("process WebSocket cache Msg num:", it->second.size());
  webSocketMsgsCache_.erase(it);
}

// Caller holds processesMutex_ for writing. The close runs in a task of its
// own: Close of the node waits for the node's event tasks, one of which may
// be the caller.
void Manager::closeProcessNoLock(int type, bool kill) {
  auto it = processes_.find(type);
  if (it == processes_.end()) return;
  std::shared_ptr<ChildProcess> child = it->second.Process;
  processes_.erase(it);
  {
    std::lock_guard lock(closing_mu_);
    closing_[type]++;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(closers_mu_);
  closers_.remove_if([](const Closer& c) { return c.done->load(); });  // joins finished ones
  closers_.push_back({done, Thread("process-close", [this, child, kill, type, done] {
                        if (Error e = child->Close(kill); !e.ok()) QVLOGLN("<process> closeProcess err:", e);
                        {
                          std::lock_guard l(closing_mu_);
                          closing_[type]--;
                        }
                        closing_cv_.notify_all();
                        done->store(true);
                      })});
}

void Manager::saveCache() {
  std::vector<processCache> list;
  {
    std::shared_lock lock(processesMutex_);
    for (const auto& [type, info] : processes_)
      list.push_back({type, info.Process->Pid(), info.Process->Name(), info.Process->CommandLine()});
  }
  // Not reported: supervision goes on without the file.
  (void)WriteFileAtomic(processesCacheFilePath_, EncodeCache(list), 0644);
}

// ---- events from children ----

Error Manager::OnEventIPCJson(ipc::Node& node, const ipc::DataJson& event) {
  std::unique_lock lock(processesMutex_);
  auto it = std::find_if(processes_.begin(), processes_.end(),
                         [&](const auto& kv) { return &kv.second.Process->IpcNode() == &node; });
  if (it == processes_.end()) {
    Error err(kNotFindProcessFromNode);
    QVLOGLN("<process> err:", err);
    return err;
  }
  int type = it->first;
  ChildProcessInfo& info = it->second;
  switch (event.EventType) {
    case ipc::Event_ChildToParent_Heartbeat:
      info.LastHeartbeat = opts_.clock.Mono();
      break;
    case ipc::Event_ChildToParent_Started:
      info.IsStarted = true;
      (void)kvo::Publish(kvo::kProcessStartNotify, type);  // nobody need listen
      if (NeedUpdateUserToken(type)) {
        Push([this, type] {
          if (Error e = UpdateUserToken(type, false); !e.ok()) QVLOGLN("<process> UpdateUserToken err:", e);
          if (Error e = UpdateCompanyInfo(type); !e.ok()) QVLOGLN("<process> UpdateCompanyInfo err:", e);
        });
      }
      break;
    case ipc::Event_ChildToParent_Quit: {
      int64_t pid = info.Process->Pid();
      closeProcessNoLock(type, false);
      QVLOGLN("<process> Event_ChildToParent_Quit:", pid, EventText(event));
      break;
    }
    default:
      break;
  }
  return Error();
}

// ---- pushes ----

void Manager::Push(std::function<void()> job) {
  if (!pushes_.Offer(std::move(job))) QVLOG("<process> push queue full, push dropped");
}

void Manager::PushRoutine() {
  while (auto job = pushes_.Take(stop_)) (*job)();
}

Error Manager::sendLocked(int type, uint16_t event, const ipc::Payload& payload) {
  auto it = processes_.find(type);
  if (it == processes_.end()) return Error(kNotFindProcess);
  return it->second.Process->IpcNode().SendDataJson(event, payload);
}

Error Manager::UpdateUserToken(int type, bool logout) {
  config::Config c = opts_.config ? opts_.config() : config::Share();
  auto cookies = opts_.cookies ? opts_.cookies(c) : DefaultCookies(c);
  auto payload = UserTokenPayload(c, std::move(cookies), logout);
  std::shared_lock lock(processesMutex_);
  return sendLocked(type, ipc::Event_ParentToChild_UpdateUserToken, payload);
}

Error Manager::UpdateCompanyInfo(int type) {
  config::Config c = opts_.config ? opts_.config() : config::Share();
  std::shared_lock lock(processesMutex_);
  if (!processes_.count(type)) return Error(kNotFindProcess);
  auto payload = CompanyPayload(c);
  if (!payload.ok()) return payload.error();
  return sendLocked(type, ipc::Event_ParentToChild_UpdateCompanyInfo, *payload);
}

void Manager::UpdateUserTokenToNeedProcess(bool logout) {
  for (int type : NeedUserTokenProcess) (void)UpdateUserToken(type, logout);  // no child, full queue: nothing to do
}

void Manager::UpdateCompanyInfoToNeedProcess() {
  for (int type : NeedUserTokenProcess) (void)UpdateCompanyInfo(type);  // as above
}

bool Manager::NeedUpdateUserToken(int type) const {
  return std::find(NeedUserTokenProcess.begin(), NeedUserTokenProcess.end(), type) != NeedUserTokenProcess.end();
}

Error Manager::SendWebsocketMsg(int type, const std::string& action, const std::string& message) {
  std::shared_lock lock(processesMutex_);
  if (processes_.count(type))
    return sendLocked(type, ipc::Event_ParentToChild_WebsocketMsg, ipc::DataJson_WebsocketMsg{action, message});
  std::lock_guard cache(webSocketMsgsCacheMutex_);
  auto& list = webSocketMsgsCache_[type];
  list.push_back({action, message});
  if (list.size() == 1)
    QVLOGLN("Save new  Websocketmsg :", 1);
  else
    QVLOGLN("Save WebSocketMsg num:", list.size());
  return Error(kNotFindProcess);
}

Error Manager::SecurityTrigger(int type, int64_t trigger_type) {
  std::shared_lock lock(processesMutex_);
  return sendLocked(type, ipc::Event_ParentToChild_SecurityTrigger, ipc::DataJson_SecurityTrigger{trigger_type});
}

Error Manager::NotifyQuitChildProcess(int type) {
  std::unique_lock lock(processesMutex_);
  Error err = sendLocked(type, ipc::Event_ParentToChild_Quit, ipc::DataJson_Empty{});
  if (err.ok()) closeProcessNoLock(type, false);
  return err;
}

std::optional<ChildProcessInfo> Manager::FindProcess(int type) {
  std::shared_lock lock(processesMutex_);
  auto it = processes_.find(type);
  if (it == processes_.end()) return std::nullopt;
  return it->second;
}

Error Manager::RegisterEventProc(int type, const EventProcs& handlers, bool overwrite) {
  std::unique_lock lock(processesMutex_);
  auto it = processes_.find(type);
  if (it == processes_.end()) return Error(kNotFindProcess);
  Error last;
  for (const auto& [event, proc] : handlers)
    if (Error e = it->second.Process->IpcNode().RegisterEventProc(event, proc, overwrite); !e.ok()) last = e;
  return last;
}

Error Manager::LaunchChildProcess(int type, bool force, const EventProcs& handlers, bool overwrite) {
  Error read;
  {
    std::unique_lock lock(processesMutex_);
    if (processes_.count(type) != 0) {
      if (!force) return Error();
      closeProcessNoLock(type, true);
    }
    auto child = createProcess(type);
    if (!child.ok()) return child.error();
    auto& proc = *child;
    QVLOGLN("createProcess :", type, proc->Pid(), proc->CommandLine());
    processes_[type] = ChildProcessInfo{opts_.clock.Mono(), false, proc};
    RegisterEventProcManager(proc->IpcNode());
    for (const auto& [event, handler] : handlers)
      (void)proc->IpcNode().RegisterEventProc(event, handler, overwrite);  // as the manager's own: results not used
    read = proc->IpcNode().StartChannelRead();
  }
  Push([this] { saveCache(); });  // it takes the lock for reading
  return read;
}

Error Manager::CloseChildProcess(int type, bool kill) {
  std::unique_lock lock(processesMutex_);
  closeProcessNoLock(type, kill);
  return Error();
}

Manager* GlobalManager() {
  std::lock_guard lock(g_mu);
  return g_manager;
}

Manager& NewProcessManager(ManagerOptions opts) {
  std::lock_guard lock(g_mu);
  if (!g_manager) {
    g_manager = new Manager(std::move(opts));
    g_manager->Start();
  }
  return *g_manager;
}

}  // namespace qv::process
