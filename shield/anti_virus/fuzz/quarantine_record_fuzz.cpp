// A quarantine record is read back at recovery; whoever can write the
// quarantine folder writes it. A record that parses formats back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "anti_virus/quarantine_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = anti_virus::ParseQuarantineRecord(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.ok()) return 0;
  auto again = anti_virus::ParseQuarantineRecord(anti_virus::FormatQuarantineRecord(*r));
  if (!again.ok() || again->uid != r->uid || again->gid != r->gid || again->mode != r->mode) std::abort();
  return 0;
}
