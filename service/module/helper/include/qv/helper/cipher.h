// AES-CFB enciphering of the service's own files and of secrets the desktop
// client hands over. Enciphered form: base64 (standard alphabet, padded, no
// line end) of a random 16-byte initial vector followed by the CFB-128 cipher
// text. The key is the key text's bytes as they stand: 16, 24 or 32
// characters select AES-128, -192 or -256.
#pragma once

#include <string>
#include <string_view>

#include "qv/error.h"

namespace qv::helper {

Result<std::string> Encrypt(std::string_view key, std::string_view plain);
// A wrong key of the right length gives wrong bytes, not an error.
Result<std::string> Decrypt(std::string_view key, std::string_view enciphered);
// The same cipher on hexadecimal text without the base64 layer.
Result<std::string> AesDecryptHex(std::string_view hex, std::string_view key);

std::string Base64Encode(std::string_view data);
// Standard alphabet with padding; line ends are skipped.
Result<std::string> Base64Decode(std::string_view text);
Result<std::string> HexDecode(std::string_view text);
std::string HexEncode(std::string_view data);

}  // namespace qv::helper
