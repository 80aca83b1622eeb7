// The management server's "software_push" message, its check, and the reply
// the service posts once a push has run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qv/error.h"

namespace qv::appmng {

struct InstallationPushMessage {
  int64_t task_id = 0;
  std::string did;
  std::string package_url;
  std::string hash;  // MD5 of the package, 32 hexadecimal digits; names the download file
  std::string software_name;
  std::string package_key;
  std::string publisher;
  std::string bundle_id;
  int64_t size = 0;  // 0: not given, the download is then not resumable
  std::string signature;  // "<r hex>:<s hex>"
  bool enable_install_check = false;
  bool enable_speed_limit = false;
  int64_t speed_limit = 0;  // bytes a second
};

// Longest push text taken; the message is small, a longer one is refused
// before it is parsed.
inline constexpr size_t kMaxPushMessage = 64 << 10;

// Keys match without regard to case; absent and null members stay empty; a
// member of the wrong type, or a text that is not one JSON object, is an error.
Result<InstallationPushMessage> DecodePushMessage(std::string_view data);

// The checks in order: required fields, the device id (byte for byte), and a
// `hash` of exactly 32 hexadecimal digits (it becomes part of a file name).
Error Validation(const InstallationPushMessage& m, const std::string& device_id);

// Outcome codes of a push, sent back in the reply.
enum AppPushInstallReplyCode : int {
  kPushSuccess = 0,
  kInvalidInstallationPushMessage = 1002,
  kIncorrectAppHash = 1003,
  kNotSupportedInstallationFile = 1004,
  kIncorrectAppSign = 1005,
  kDownloadApp = 1006,
  kAppInstallation = 1007,
};
// The reply text of a code ("" for success).
const char* PushErrorText(int code);

struct InstallationResultData {
  int code = 0;
  std::string msg;
  std::string package_key;
  int64_t task_id = 0;
};
// Keys in the order the server reads them: code, msg, package_key, task_id.
nlohmann::ordered_json ToJSON(const InstallationResultData& r);

// "<cause>: <message>", or ": <message>" without a cause; the code travels
// as the error's code.
Error WrapPushError(int code, const std::string& message, const Error& cause);

}  // namespace qv::appmng
