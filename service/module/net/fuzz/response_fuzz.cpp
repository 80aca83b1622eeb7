// The reply envelope and Set-Cookie headers, as a hostile server sends them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv/net/cookie_jar.h"
#include "qv/net/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = qv::net::DecodeResponse(text);
  if (r.ok()) (void)qv::net::ResponseText(*r);
  (void)qv::net::ParseSetCookie(text);
  return 0;
}
