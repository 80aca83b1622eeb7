// Decodes outside bytes as each request of the desktop-client interface, the
// way the server does before any check runs, and checks that what decodes
// survives a write and a second read unchanged.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "proto/quorvane.pb.h"

namespace {

std::vector<const google::protobuf::Message*> Requests() {
  server::EmptyRequest anchor;  // links the generated types in
  (void)anchor;
  std::vector<const google::protobuf::Message*> out;
  const auto* svc =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("server.QuorVane");
  for (int i = 0; svc != nullptr && i < svc->method_count(); ++i) {
    out.push_back(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(svc->method(i)->input_type()));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<const google::protobuf::Message*> requests = Requests();
  if (size == 0 || requests.empty()) return 0;
  const auto* prototype = requests[data[0] % requests.size()];
  std::unique_ptr<google::protobuf::Message> first(prototype->New());
  if (!first->ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  std::unique_ptr<google::protobuf::Message> second(prototype->New());
  if (!second->ParseFromString(first->SerializeAsString())) abort();
  if (!google::protobuf::util::MessageDifferencer::Equals(*first, *second)) abort();
  return 0;
}
