// Random bytes as each root message: decoding must refuse or accept without
// fault, and whatever it accepts must validate, render and re-encode to a
// body that decodes to the same message.
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qv/agentproto/agentproto.h"
#include "qv/agentproto/validate.h"

namespace ap = qv::agentproto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& roots = ap::RootMessages();
  const auto* type = roots[data[0] % roots.size()];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto msg = ap::NewMessage(type);
  if (!ap::Decode(body, msg.get()).ok()) return 0;
  // Only exercised here: any outcome but a crash is fine.
  (void)ap::Validate(*msg);
  (void)ap::DebugJson(*msg);
  (void)ap::Text(msg.get());
  auto bytes = ap::Encode(*msg);
  if (!bytes.ok()) std::abort();
  auto again = ap::NewMessage(type);
  if (!ap::Decode(*bytes, again.get()).ok()) std::abort();
  if (!google::protobuf::util::MessageDifferencer::Equals(*msg, *again)) std::abort();
  return 0;
}
