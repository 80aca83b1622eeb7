// The credential cache reader on arbitrary bytes: never a crash, and the
// realm and user name are single lines of the input within the line limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qv/agent/edlp/repository/repository.h"

using namespace qv::agent::edlp::repository;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  AuthEntry e = ParseAuthText(text);
  for (const std::string& v : {e.Realm, e.UserName}) {
    if (v.find('\n') != std::string::npos || v.size() > 65536) abort();
    if (!v.empty() && text.find(v) == std::string_view::npos) abort();
  }
  return 0;
}
