// Any bytes as a gRPC peer text: a parsed peer prints back to a text that
// parses to the same endpoint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qv/peerowner/peer_owner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto e = qv::peerowner::ParsePeer(std::string(reinterpret_cast<const char*>(data), size));
  if (!e.ok()) return 0;
  auto again = qv::peerowner::ParsePeer(qv::peerowner::PeerText(*e));
  if (!again.ok() || !(*again == *e)) std::abort();
  return 0;
}
