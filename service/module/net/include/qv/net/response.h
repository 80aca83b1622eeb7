// The management server's and the gateways' JSON reply envelope:
// {"code": 0, "action": "...", "message": "...", "data": ...}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

// The records' scalar fields, as the server's decoder reads them: `v` into a
// string, a bool or an integer of any width. The wrong type is an error
// ("json: cannot unmarshal string into field level"), and so is a number
// the field cannot hold, which is never cut to another value.
template <class T>
Error DecodeScalar(std::string_view key, const nlohmann::json& v, T& out) {
  auto type_error = [&] {
    return Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " + std::string(key));
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return type_error();
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return type_error();
    out = v.get<bool>();
  } else {
    static_assert(std::is_integral_v<T>, "a string, a bool or an integer");
    if (!v.is_number_integer()) return type_error();
    if (std::is_unsigned_v<T> && !v.is_number_unsigned() && v.get<int64_t>() < 0) return type_error();
    const bool fits = v.is_number_unsigned() ? std::in_range<T>(v.get<uint64_t>()) : std::in_range<T>(v.get<int64_t>());
    if (!fits) return Error("json: cannot unmarshal number " + v.dump() + " into field " + std::string(key));
    out = v.get<T>();
  }
  return Error();
}

// DecodeScalar of the member `key` of `obj`; absent or null leaves `out`
// alone.
template <class T>
Error ScalarField(const nlohmann::json& obj, std::string_view key, T& out) {
  const nlohmann::json* v = FindKey(obj, key);
  if (!v || v->is_null()) return Error();
  return DecodeScalar(key, *v, out);
}

}  // namespace qv::net
