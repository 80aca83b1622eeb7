// Outside bytes into the body decoder of both ends; whatever decodes must
// encode and decode again to the same text.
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
  return 0;
}
