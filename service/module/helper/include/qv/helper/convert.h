// Conversions between loosely typed JSON data, records and texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/error.h"

namespace qv::helper {

// True when both are absent, or both present with equal texts in order.
bool CompareSlice(const std::optional<std::vector<std::string>>& a, const std::optional<std::vector<std::string>>& b);

// "key: value" lines (of system tool outputs) to a map; the first value of a
// repeated key wins, values keep their inner colons.
std::map<std::string, std::string> StringToMap(std::string_view text);

// "1023 B", "1 KB", "1023 MB", "1 GB": whole units of 1024.
std::string BytesToString(uint64_t n);
std::string BytesSpeedToString(uint64_t n);

// Decoded JSON into a record that has a from_json: a JSON round trip.
template <class T>
Error ConvertMapToStruct(const nlohmann::json& value, T& target) {
  try {
    target = nlohmann::json::parse(value.dump()).get<T>();
    return Error();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

// A record with a to_json as a map from text to any value.
template <class T>
Result<nlohmann::json> ConvertToMap(const T& value) {
  try {
    nlohmann::json j = value;
    if (!j.is_object() && !j.is_null()) return Error("json: cannot unmarshal " + std::string(j.type_name()) + " into map");
    return j.is_null() ? nlohmann::json::object() : j;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace qv::helper
