// Outgoing packets as the TUN reader hands them to the DNS answering.
#include <cstddef>
#include <cstdint>

#include "qv/wireguard/dns_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qv::wireguard::dns::DomainMap map = {{"a.corp", {"10.0.0.1", "::1", "x"}}, {"b", {}}};
  auto r = qv::wireguard::dns::BuildAnswer(std::span<const uint8_t>(data, size), 4, map, [](const std::string&) {});
  (void)r;
  return 0;
}
