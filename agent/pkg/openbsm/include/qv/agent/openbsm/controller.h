// Connects the audit reader to the features that want audit events. The
// controller (a daemon job) owns one client at a time; the client runs the
// reader with the class mask its subscribers need and fans the records out
// over consumer tasks, which filter them into events for the subscribers'
// bounded queues. Changing a subscriber restarts the client.
//
// A pipe that is missing or busy does not leave the source deaf: the client
// tries again with a growing pause (each failure logged, and the recovery),
// and Receiving() says false meanwhile.
//
// Locking (in this order): reset_mu_ serialises subscriber changes and the
// starting and stopping of clients, and is held while a client stops; mu_
// guards job_ctx_, the subscribers and the current client, and is never
// held while a client stops. Client fields are fixed after construction.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>

#include "qv/agent/jobmng/job.h"
#include "qv/bsm/reader.h"
#include "qv/clock.h"
#include "qv/mutex.h"
#include "qv/bsm/tokens.h"
#include "qv/queue.h"
#include "qv/task_group.h"

namespace qv::agent::openbsm {

inline constexpr const char* kControllerJobName = "OPENBSM_CONTROLLER_DAEMONJOB";
inline constexpr int64_t kControllerPriority = 82;
inline constexpr uint32_t kEDLPClassMask = 0x1;  // file read
inline constexpr uint32_t kAVClassMask = 0x33;   // file read, write, create, delete

// The file a record names, from its last attribute token (32 or 64-bit):
// the file system's device number and the file's node number, as the
// kernel saw them at the audited open.
struct FileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct EDLPEvent {
  bsm::EventType EventType = 0;
  std::shared_ptr<bsm::PathToken> PathToken;
  std::shared_ptr<bsm::Subject32Token> SubjectToken;
  std::shared_ptr<bsm::AppleIdentityToken> IdentityToken;
  // None when the record carries no attribute token.
  std::optional<FileIdentity> File;
};
using EventQueue = BoundedQueue<std::shared_ptr<EDLPEvent>>;

class EDLPSubscriber {
 public:
  virtual ~EDLPSubscriber() = default;
  virtual std::shared_ptr<EventQueue> EDLPChan() = 0;
};
class AVSubscriber {
 public:
  virtual ~AVSubscriber() = default;
  virtual std::shared_ptr<EventQueue> AVChan() = 0;
};

uint32_t ClassMaskFor(bool edlp, bool av);

// Which subscriber kinds a record feeds, after the filters (own process and
// parent, signer rules, event sets); nullopt when it is dropped.
struct Routed {
  bool edlp = false;
  bool av = false;
  EDLPEvent event;
};
std::optional<Routed> Route(const bsm::BSMRecord& r, uint32_t pid, uint32_t ppid);

class Client;

struct ControllerOptions {
  int consumers = 0;  // consumer tasks per client; below 1: one per logical CPU
  Clock* clock = &RealClock();  // the pauses between tries of the pipe
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds max_retry{60000};
};

class Controller : public jobmng::StandardDaemonJob {
 public:
  explicit Controller(int consumer_nums);
  explicit Controller(ControllerOptions opts);
  ~Controller() override;

  // One at a time: a change waits for the one before it, and returns once
  // a client with the new subscribers has been started (or, before the
  // controller runs, once they are stored).
  void ResetEDLPSubscriber(std::shared_ptr<EDLPSubscriber> s);
  void ResetAVSubscriber(std::shared_ptr<AVSubscriber> s);
  // Whether the audit pipe is open and being read right now.
  bool Receiving() const { return receiving_->load(); }

 protected:
  // Runs a client until job_ctx ends, then stops it.
  void Run(const Context& job_ctx) override;

 private:
  void StartBSMClient() QV_REQUIRES(reset_mu_);
  void StopBSMClient() QV_REQUIRES(reset_mu_);
  void Reset(const std::function<void()>& store);

  const ControllerOptions opts_;
  Mutex reset_mu_ QV_ACQUIRED_BEFORE(mu_);
  Mutex mu_;
  Context job_ctx_ QV_GUARDED_BY(mu_) = Context::Background();
  bool running_ QV_GUARDED_BY(mu_) = false;  // Run has set job_ctx_ and not yet ended
  std::shared_ptr<EDLPSubscriber> edlp_ QV_GUARDED_BY(mu_);
  std::shared_ptr<AVSubscriber> av_ QV_GUARDED_BY(mu_);
  std::shared_ptr<Client> client_ QV_GUARDED_BY(mu_);
  Context client_ctx_ QV_GUARDED_BY(mu_) = Context::Background();   // the current client's scope
  Context client_done_ QV_GUARDED_BY(mu_) = Context::Background();  // ended once its Start returned
  const std::shared_ptr<std::atomic<bool>> receiving_ = std::make_shared<std::atomic<bool>>(false);
  // Runs the clients; joined when the controller goes (after Stop).
  TaskGroup clients_;
};

}  // namespace qv::agent::openbsm
