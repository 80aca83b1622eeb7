// Any bytes as an application's Info.plist.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv/bundle/bundle.h"

// Both parsers get the same bytes and their results are dropped: only a crash, a sanitizer report
// or a hang counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qv::bundle::ParseInfoPlist(text);
  (void)qv::bundle::ReadInfoPlistStrings(text, {"CFBundleIdentifier", "CFBundleName", "CFBundleShortVersionString"});
  return 0;
}
