// Connects the audit reader to the features that want audit events. The
// controller (a daemon job) owns one client at a time; the client runs the
// reader with the class mask its subscribers need and fans the records out
// over consumer tasks, which filter them into events for the subscribers'
// bounded queues. Changing a subscriber restarts the client.
//
// Locking: Controller::mu_ guards job_ctx_, the subscribers and
// client_; it is not held while a client stops. Client fields are fixed
// after construction.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "qv/agent/jobmng/job.h"
#include "qv/bsm/reader.h"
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

class Controller : public jobmng::StandardDaemonJob {
 public:
  explicit Controller(int consumer_nums);
  ~Controller() override;

  void ResetEDLPSubscriber(std::shared_ptr<EDLPSubscriber> s);
  void ResetAVSubscriber(std::shared_ptr<AVSubscriber> s);

 protected:
  // Runs a client until job_ctx ends, then stops it.
  void Run(const Context& job_ctx) override;

 private:
  void StartBSMClient();
  void Reset(const std::function<void()>& store);

  const int consumer_nums_;
  std::mutex mu_;
  Context job_ctx_ = Context::Background();
  std::shared_ptr<EDLPSubscriber> edlp_;
  std::shared_ptr<AVSubscriber> av_;
  std::shared_ptr<Client> client_;
  // Runs the clients; joined when the controller goes (after Stop).
  TaskGroup clients_;
};

}  // namespace qv::agent::openbsm
