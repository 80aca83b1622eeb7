// The content tests on arbitrary heads of any length.
#include <cstddef>
#include <cstdint>
#include <span>

#include "qv/agent/edlp/extractor/file_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ex = qv::agent::edlp::extractor;
  auto t = ex::DetectFileTypeByContent(std::span(data, size));
  (void)ex::IsSupported(t);
  (void)ex::IsText(std::span(data, size));
  return 0;
}
