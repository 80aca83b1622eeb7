// The include scan against a plain reference on arbitrary bytes: a text is
// refused exactly when some "[" is followed by blanks and "include" in any case.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qv/agent/edlp/repository/repository.h"

using namespace qv::agent::edlp::repository;

namespace {

bool Reference(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] != '[') continue;
    size_t j = i + 1;
    while (j < lower.size() && (lower[j] == ' ' || lower[j] == '\t')) ++j;
    if (lower.compare(j, 7, "include") == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (HasIncludeSection(text) != Reference(text)) abort();
  return 0;
}
