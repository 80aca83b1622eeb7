// The handler layer of server.QuorVane: binds each method to the front end's
// operation of the same name, through the call guard; and the server
// reflection service, through the same guard.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv/quorvane/server_interface.h"
#include "qv/server/call_guard.h"

namespace qv::server {

// Holds the front end once it is made; calls that arrive earlier wait for it,
// as connections wait in the listen queue.
class FrontEndSlot {
 public:
  void Publish(quorvane::QuorVaneServer* impl);
  // Ends every wait with nullptr (the service is stopping).
  void Close();
  quorvane::QuorVaneServer* Get();
  quorvane::QuorVaneServer* Peek() const { return impl_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<quorvane::QuorVaneServer*> impl_{nullptr};
  bool closed_ = false;
};

std::unique_ptr<grpc::Service> NewQuorVaneService(CallGuard& guard, FrontEndSlot& slot);

// grpc.reflection.v1alpha.ServerReflection over the process's descriptor
// pool, listing `services`.
std::unique_ptr<grpc::Service> NewReflectionService(CallGuard& guard, std::vector<std::string> services);

}  // namespace qv::server
