// The management server's and the gateways' JSON reply envelope:
// {"code": 0, "action": "...", "message": "...", "data": ...}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qv/error.h"

namespace qv::net {

struct Response {
  int32_t Code = 0;      // 0 success, else a failure whose text is Message
  std::string Action;    // "logout", "alert", "toast" (any letter case)
  std::string Message;   // for the user
  std::optional<nlohmann::json> Data;  // absent when left out or null
};

// Keys match without regard to case; unknown keys are ignored. A body that
// is not an object, or an object without "code" (a captive portal's or a
// proxy's answer), is an error, as is a value of the wrong type. Nesting
// deeper than kMaxJsonDepth is refused before parsing.
Result<Response> DecodeResponse(std::string_view body);

// "%+v" of the record: {Code:1 Action: Message:bad Data:<nil>}.
std::string ResponseText(const Response& r);

inline constexpr int kMaxJsonDepth = 256;
// Parses JSON text with the depth limit; an error instead of an exception.
Result<nlohmann::json> ParseJson(std::string_view text);
// The member of `obj` named `key`: the exact key first, else the first one
// equal without regard to case (as the server's decoder matches). Null when
// absent.
const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key);
// Sets `out` from the member `key` when it is a string; absent or null
// leaves it alone; any other type is an error.
Error TextField(const nlohmann::json& obj, std::string_view key, std::string& out);

}  // namespace qv::net
