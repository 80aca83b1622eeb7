// Company certificates, hidden passwords and everything written into a
// profile come from outside: certificate parsing, the password reveal and the
// profile's escaping must hold for any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qv/wifi/hidden_password.h"
#include "qv/wifi/wired_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto ca = qv::wifi::CertFromPEM(in);
  (void)qv::wifi::SupportsGlobalEthernet(in);
  (void)qv::wifi::RevealPassword(in, "0123456789abcdef0123456789abcdef");
  (void)qv::wifi::BuildWiredProfile(in, in, {in, in}, ca, size % 2 == 0);
  return 0;
}
