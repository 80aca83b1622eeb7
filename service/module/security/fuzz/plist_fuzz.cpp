// The baseline's readers of setting files and of pwpolicy's output: any
// bytes give a record or an error, never a crash or a runaway allocation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv/security/plists.h"
#include "qv/security/security.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qv::security::DecodeFirewall(in);
  (void)qv::security::DecodeLoginWindow(in);
  (void)qv::security::DecodeSystemPolicy(in);
  (void)qv::security::DecodePowerManagement(in);
  auto policies = qv::security::DecodePasswordPolicies(in);
  if (policies.ok()) {
    for (const auto& p : *policies) (void)qv::security::PolicyMinLength(p.Content);
  }
  (void)qv::security::PolicyMinLength(in);
  return 0;
}
