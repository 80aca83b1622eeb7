// The JSON payload records of the pipe events, their encoding (keys in the
// order listed, Go's escaping) and the decoding table of each end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "qv/error.h"

namespace qv::ipc {

struct DataJson_Empty {
  int64_t Placeholder = 0;
};

struct DataJson_Cookie {
  std::string Name, Value, Path, Domain;
  int64_t Expires = 0;  // Unix seconds; kNoExpiry for a cookie without one
  int64_t MaxAge = 0;
  bool Secure = false, HttpOnly = false;
  int64_t SameSite = 0;
};
// The zero time (year 1) in Unix seconds.
inline constexpr int64_t kNoExpiry = -62135596800;

struct DataJson_UpdateUserToken {
  std::string Domain, DeviceId, Version;
  int64_t Build = 0;
  bool Logout = false;
  std::vector<DataJson_Cookie> Cookie;
};

struct DataJson_CompanyInfo {
  std::string Code, Name, Domain, SoftwarePublicKey;
  std::vector<std::string> SelfSignedCA;
  bool EnableSoftwarePublicKey = false, EnableSelfSignedCA = false;
};

struct DataJson_WebsocketMsg {
  std::string Action, Message;
};

struct DataJson_SecurityTrigger {
  int64_t TriggerType = 0;
};

struct DataJson_SystemInfo {
  uint64_t ActiveExplorerProcessId = 0, ActiveSessionId = 0;
  std::string ActiveUserSid, ActiveUserName, ActiveDomainName;
  bool ExistElevatedToken = false;
};

struct DataJson_AlarmSoftware {
  std::string software_id, software_name, publisher;
  bool should_install = false;
  int64_t level = 0;
};

struct DataJson_SoftwareAlarm {
  bool is_active = false;
  int64_t event_type = 0;
  std::vector<DataJson_AlarmSoftware> softwares;
};

// The agent's end has no "id" and "path" (it leaves them empty).
struct DataJson_AlarmProcess {
  std::string id, path, name, signature;
  bool should_install = false;
  int64_t level = 0;
};

struct DataJson_ProcessAlarm {
  bool is_active = false;
  std::vector<DataJson_AlarmProcess> processes;
};

struct DataJson_CallChildOut {
  std::string ReturnMessage, ReturnData;
};

using Payload = std::variant<DataJson_Empty, DataJson_UpdateUserToken, DataJson_CompanyInfo, DataJson_WebsocketMsg,
                             DataJson_SecurityTrigger, DataJson_SystemInfo, DataJson_SoftwareAlarm,
                             DataJson_ProcessAlarm, DataJson_CallChildOut>;

// One of the records a Payload holds.
template <class R, class V>
struct IsAlternativeOf : std::false_type {};
template <class R, class... Ts>
struct IsAlternativeOf<R, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<R, Ts> || ...)> {};
template <class R>
concept PayloadRecord = IsAlternativeOf<R, Payload>::value;

// A decoded JSON event, as handlers get it.
struct DataJson {
  uint16_t EventType = 0;
  Payload Data;
};

// Which end decodes: the tables differ in events 8 and 4003.
enum class Side { kParent, kChild };

// The compact JSON text of a payload (placeholder: {"Placeholder":0}).
Result<std::string> EncodePayload(const Payload& p);
// The same text appended to `out`.
void AppendPayload(std::string& out, const Payload& p);
// The text of one record appended to `out`, as AppendPayload writes it.
template <PayloadRecord R>
void AppendRecord(std::string& out, const R& record);
// Decodes a body by the end's table: events 5, 7, 8 (parent only), 4002, 4003
// and 9999 into their records, every other type into the placeholder. Unknown
// keys are ignored, missing keys and nulls leave the zero value; a value of
// the wrong type or text that is not a JSON object is an error.
Result<DataJson> DecodeDataJson(Side side, uint16_t event_type, std::string_view body);
// The same into `out`, whose text fields keep their room for the next
// message of the type (a record is reset first: no field of the last stays).
Error DecodeDataJsonInto(Side side, uint16_t event_type, std::string_view body, DataJson& out);

}  // namespace qv::ipc
