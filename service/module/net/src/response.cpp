#include "qv/net/response.h"

#include <limits>

#include "qv/gojson.h"

namespace qv::net {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Deepest nesting of arrays and objects, strings skipped; stops counting
// once past the limit.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') i++;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') depth--;
  }
  return false;
}

}  // namespace

Error TextField(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = FindKey(obj, key);
  if (!v || v->is_null()) return Error();
  if (!v->is_string()) return Error("json: cannot unmarshal " + std::string(v->type_name()) + " into field " + std::string(key) + " of type string");
  out = v->get<std::string>();
  return Error();
}

Result<nlohmann::json> ParseJson(std::string_view text) {
  if (TooDeep(text)) return Error("json: nesting too deep");
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error(text.empty() ? "unexpected end of JSON input" : "invalid JSON");
  return j;
}

const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (EqualFold(i.key(), key)) return &i.value();
  return nullptr;
}

Result<Response> DecodeResponse(std::string_view body) {
  auto parsed = ParseJson(body);
  if (!parsed.ok()) return parsed.error();
  nlohmann::json& j = *parsed;
  if (!j.is_object()) return Error("reply is not a JSON object");
  const nlohmann::json* code = FindKey(j, "code");
  if (!code || code->is_null()) return Error("reply has no code");
  Response r;
  if (code->is_number_integer()) {
    auto v = code->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(code->get<uint64_t>(), INT64_MAX)) : code->get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
      return Error("json: cannot unmarshal number into field code of type int32");
    r.Code = static_cast<int32_t>(v);
  } else {
    return Error("json: cannot unmarshal " + std::string(code->type_name()) + " into field code of type int32");
  }
  if (Error e = TextField(j, "action", r.Action); !e.ok()) return e;
  if (Error e = TextField(j, "message", r.Message); !e.ok()) return e;
  // The data is moved out, not copied: it can be most of the reply.
  if (const nlohmann::json* d = FindKey(j, "data"); d && !d->is_null()) r.Data = std::move(const_cast<nlohmann::json&>(*d));
  return r;
}

std::string ResponseText(const Response& r) {
  return "{Code:" + std::to_string(r.Code) + " Action:" + r.Action + " Message:" + r.Message +
         " Data:" + (r.Data ? GoJson(*r.Data) : std::string("<nil>")) + "}";
}

}  // namespace qv::net
