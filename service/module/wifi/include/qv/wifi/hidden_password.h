// Passwords the desktop client hides: hexadecimal text of a 16-byte initial
// vector and the AES-256-CFB cipher text, under a key both sides share.
#pragma once

#include <string>

#include "qv/error.h"

namespace qv::wifi {

// The key file of the machine: /usr/local/etc/quorvane/wifi_password.key
// under the system root.
std::string HiddenPasswordKeyPath();

// The shared key (32 characters, used as they stand) from a file that only
// root can change or read: a regular file owned by root, no access for group
// or others. Errors say which rule the file breaks.
Result<std::string> LoadHiddenPasswordKey(const std::string& path);

// The password. The cipher carries no integrity check, so the text is
// untrusted: it must be UTF-8 without control characters, else an error.
Result<std::string> RevealPassword(const std::string& hex, const std::string& key);

}  // namespace qv::wifi
