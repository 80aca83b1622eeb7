// Outside bytes into the body decoder of both ends; whatever decodes must
// encode and decode again to the same text, and decode the same into a
// record used before (as the event tasks decode) as into a fresh one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qv/ipc/messages.h"
#include "qv/ipc/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint16_t kTypes[] = {1, 5, 7, 8, 4002, 4003, 9999};
  uint16_t type = kTypes[data[0] % 7];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  for (auto side : {qv::ipc::Side::kParent, qv::ipc::Side::kChild}) {
    auto got = qv::ipc::DecodeDataJson(side, type, body);
    if (!got.ok()) continue;
    auto text = qv::ipc::EncodePayload(got->Data);
    if (!text.ok()) std::abort();
    auto again = qv::ipc::DecodeDataJson(side, type, *text);
    if (!again.ok() || *qv::ipc::EncodePayload(again->Data) != *text) std::abort();
  }
  // The same body into a record that holds the last message of each kind.
  static qv::ipc::DataJson used;
  auto fresh = qv::ipc::DecodeDataJson(qv::ipc::Side::kParent, type, body);
  qv::Error into = qv::ipc::DecodeDataJsonInto(qv::ipc::Side::kParent, type, body, used);
  if (into.ok() != fresh.ok()) std::abort();
  if (fresh.ok() && *qv::ipc::EncodePayload(used.Data) != *qv::ipc::EncodePayload(fresh->Data)) std::abort();
  return 0;
}
