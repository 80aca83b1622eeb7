// The readers of route, netstat, ifconfig and scutil output and of the
// dynamic store's service records, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv/it_tools/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qv::it_tools::ParseRoutes(in, false);
  (void)qv::it_tools::ParseRoutes(in, true);
  (void)qv::it_tools::IfconfigStatus(in);
  (void)qv::it_tools::IfconfigType(in);
  (void)qv::it_tools::ScutilNameservers(in);
  (void)qv::it_tools::RouteGetInterface(in);
  (void)qv::it_tools::ParseServiceInfos(in);
  return 0;
}
