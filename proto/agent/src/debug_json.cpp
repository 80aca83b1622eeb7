// Debug JSON for log lines, in the shape the agent's logs have always had:
// proto field names, zero values omitted, enums as numbers, and each oneof
// as {"<SlotName>": {"<MemberName>": value}} or null.
#include <google/protobuf/reflection.h>

#include <algorithm>
#include <cstdio>

#include "qv/agentproto/agentproto.h"

namespace qv::agentproto {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;

void Quote(std::string_view s, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  *out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the c < 0x20 test below and
    // index kHex out of range; the cast prevents that.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += static_cast<char>(c);
    } else if (c == '\n') {
      *out += "\\n";
    } else if (c == '\r') {
      *out += "\\r";
    } else if (c == '\t') {
      *out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      *out += "\\u00";
      *out += kHex[c >> 4];
      *out += kHex[c & 15];
    } else if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9") {
      *out += c == 0xE2 && s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The separator takes three bytes, so all three are skipped here and the ++i below is
      // bypassed.
      i += 3;
      continue;
    } else {
      *out += static_cast<char>(c);
    }
    ++i;
  }
  *out += '"';
}

// Declared ahead because Value and Render call each other for nested messages.
void Render(const Message& m, std::string* out);

// One value of a field (element `index` when repeated, -1 when singular).
void Value(const Message& m, const FieldDescriptor* f, int index, std::string* out) {
  const Reflection* r = m.GetReflection();
  // Reflection has separate getters for repeated and singular fields and aborts when the wrong
  // kind is used, so index must be -1 exactly when f is singular.
  bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      *out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      *out += std::to_string(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      *out += std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      *out += std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      *out += std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      break;
    // Reading the number rather than a value descriptor lets numbers the enum does not name print
    // as they are.
    case FieldDescriptor::CPPTYPE_ENUM:
      *out += std::to_string(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      // The getter may return a reference to the stored string or to scratch, so scratch has to
      // live until Quote is done.
      std::string scratch;
      Quote(rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                : r->GetStringReference(m, f, &scratch),
            out);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      Render(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), out);
      break;
    // Only float and double are left for this branch.
    default:
      *out += "null";
  }
}

// Prints a map field as one JSON object. Reflection shows a map as repeated key/value entry
// messages in no fixed order, so the entries are sorted by key text to give the same line for the
// same data.
void Map(const Message& m, const FieldDescriptor* f, std::string* out) {
  const Reflection* r = m.GetReflection();
  const FieldDescriptor* key = f->message_type()->map_key();
  const FieldDescriptor* val = f->message_type()->map_value();
  std::vector<std::pair<std::string, const Message*>> entries;
  for (int i = 0; i < r->FieldSize(m, f); ++i) {
    const Message& e = r->GetRepeatedMessage(m, f, i);
    std::string k;
    Value(e, key, -1, &k);
    // JSON object keys must be strings: a number key 7 becomes "7", while a string key already
    // came back quoted and escaped from Value.
    if (k.empty() || k[0] != '"') k = "\"" + k + "\"";
    entries.emplace_back(std::move(k), &e);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  *out += '{';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) *out += ',';
    *out += entries[i].first + ':';
    Value(*entries[i].second, val, -1, out);
  }
  *out += '}';
}

// Tells Render which fields to leave out. For a singular message field HasField means presence, so
// a message that is set but empty still prints as {}.
bool IsZero(const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  if (f->is_repeated()) return r->FieldSize(m, f) == 0;
  return !r->HasField(m, f);  // proto3 scalars: set means non-zero
}

// A oneof is printed even when no member is set, and a member holding zero is still printed,
// because being the chosen member is what counts: a bool member set to false gives {"Any":false}.
void Oneof(const Message& m, const OneofDescriptor* o, std::string* out) {
  Quote(UpperCamel(o->name()), out);
  *out += ':';
  const FieldDescriptor* set = m.GetReflection()->GetOneofFieldDescriptor(m, o);
  if (!set) {
    *out += "null";
    return;
  }
  *out += '{';
  Quote(UpperCamel(set->name()), out);
  *out += ':';
  Value(m, set, -1, out);
  *out += '}';
}

// Walks the fields in declaration order and appends one object; nested messages come back here
// through Value.
void Render(const Message& m, std::string* out) {
  const Descriptor* d = m.GetDescriptor();
  *out += '{';
  bool first = true;
  // Called just before each member that is really written, so skipped fields leave no stray
  // commas.
  auto sep = [&] {
    if (!first) *out += ',';
    first = false;
  };
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // The "real" variant ignores the hidden oneof behind a proto3 optional field, which is
    // therefore handled as a plain field below.
    if (const OneofDescriptor* o = f->real_containing_oneof()) {
      // The whole oneof is written at the place of its first declared member; the other members
      // are passed over, or it would appear once per member.
      if (o->field(0) == f) {
        sep();
        Oneof(m, o, out);
      }
      continue;
    }
    if (IsZero(m, f)) continue;
    sep();
    Quote(f->name(), out);
    *out += ':';
    // Must come before the is_repeated test, since a map field is also repeated and would print as
    // an array of entries.
    if (f->is_map()) {
      Map(m, f, out);
    } else if (f->is_repeated()) {
      *out += '[';
      for (int k = 0; k < m.GetReflection()->FieldSize(m, f); ++k) {
        if (k) *out += ',';
        Value(m, f, k, out);
      }
      *out += ']';
    } else {
      Value(m, f, -1, out);
    }
  }
  *out += '}';
}

}  // namespace

std::string DebugJson(const Message& message) {
  std::string out;
  Render(message, &out);
  return out;
}

}  // namespace qv::agentproto
