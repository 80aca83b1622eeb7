// Any bytes as a desktop client's request: the first byte picks the method,
// the rest is its request message. Every handler must answer without
// crashing and without reaching the store for ids the agent never makes.
#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "../src/service.h"
#include "qv/agent/log/logger.h"
#include "../tests/fake_backend.h"

namespace {

using namespace qv::agent::gui;

// Log lines would only slow the search down.
class Quiet : public qv::agent::log::Sink {
 public:
  void Write(const qv::agent::log::Entry&) override {}
};

struct Fixture {
  Fixture() : quiet((qv::agent::log::SetSink(std::make_shared<Quiet>()), 0)), backend(std::make_shared<FakeBackend>("/nonexistent-quarantine")), service(backend, opts, [](const std::string&) { return true; }) {
    backend->AddEvent("0123456789abcdef0123456789abcdef", "/nonexistent/file", 2);
  }
  int quiet;
  GuiOptions opts;
  std::shared_ptr<FakeBackend> backend;
  Service service;
};

template <class Req, class Rep, class Fn>
void Run(const std::string& bytes, Fn fn) {
  Req req;
  if (!req.ParseFromString(bytes)) return;
  grpc::ServerContext ctx;
  Rep rep;
  (void)fn(&ctx, &req, &rep);
  std::string out;
  if (!rep.SerializeToString(&out)) std::abort();  // a reply gRPC cannot send
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  Service& s = f.service;
  switch (data[0] % 4) {
    case 0:
      Run<pb::AvScanningThreatItem, pb::AvOperationResponse>(
          bytes, [&](auto* c, auto* q, auto* r) { return s.DoQuarantineOperation(c, q, r); });
      break;
    case 1:
      Run<pb::AvQuarantineZoneItem, pb::AvOperationResponse>(
          bytes, [&](auto* c, auto* q, auto* r) { return s.DeleteAvQuarantineZoneItem(c, q, r); });
      break;
    case 2:
      Run<pb::AvQuarantineZoneItem, pb::AvOperationResponse>(
          bytes, [&](auto* c, auto* q, auto* r) { return s.RestoreAvQuarantineZoneItem(c, q, r); });
      break;
    default:
      Run<pb::GetAsyncNotificationDataRequest, pb::GetAsyncNotificationDataResponse>(
          bytes, [&](auto* c, auto* q, auto* r) { return s.GetAsyncNotificationData(c, q, r); });
      break;
  }
  return 0;
}
