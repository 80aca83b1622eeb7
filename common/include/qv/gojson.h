// JSON text as Go's encoding/json writes it, for files and messages that Go
// programs on the other side read and compare byte for byte:
//   - compact, object members in the order the value holds them (declaration
//     order with ordered_json; sorted keys, like a Go map, with json);
//   - "<", ">", "&" written as \u003c \u003e \u0026, U+2028 and U+2029 as
//     \u2028 \u2029, bytes that are not UTF-8 as \ufffd;
//   - floats in Go's shortest form (1e-7, 1e+21, 0.5); NaN and infinities,
//     which Go refuses, as null;
//   - null and [] stay distinct, so a Go nil slice and an empty one differ.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

std::string GoJson(const nlohmann::ordered_json& v);
std::string GoJson(const nlohmann::json& v);

// One JSON string literal (with its quotes), escaped as above.
std::string GoJsonString(std::string_view s);
// The same literal appended to `out` (no text of its own is made).
void AppendGoJsonString(std::string& out, std::string_view s);

}  // namespace qv
