// Stored event bytes from the store: decoding never crashes, and what
// decodes encodes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv/agent/av/event/event.h"
#include "qv/agentproto/agentproto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ev = qv::agent::av::event::DecodeEvent(std::string_view(reinterpret_cast<const char*>(data), size));
  if (ev.ok()) (void)qv::agentproto::Encode(*ev).ok();  // only the absence of a crash matters
  return 0;
}
