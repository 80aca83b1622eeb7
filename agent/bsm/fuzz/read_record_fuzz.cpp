// Feeds arbitrary bytes to the record reader as a stream, and to the token
// sizer and decoder directly.
#include <cstddef>
#include <cstdint>

#include "qv/bsm/reader.h"
#include "qv/bsm/tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::bsm;
  Bytes bytes(data, size);

  MemorySource src(bytes);
  // Every record read takes at least its first byte, so this ends.
  while (src.Remaining() > 0) {
    BSMRecord rec = ReadBSMRecord(src);
    (void)EventTypeString(rec.EventType);
  }

  if (size > 0) {
    (void)CalcTokenSizeById(bytes);
    if (TokenPtr t = NewToken(data[0])) (void)t->FromBytes(bytes);
  }
  return 0;
}
