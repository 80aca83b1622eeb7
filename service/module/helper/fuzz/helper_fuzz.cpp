// Enciphered file texts and tool outputs are outside bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv/helper/cipher.h"
#include "qv/helper/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qv::helper::Decrypt("0123456789abcdef", in);
  (void)qv::helper::AesDecryptHex(in, "0123456789abcdef");
  (void)qv::helper::StringToMap(in);
  return 0;
}
