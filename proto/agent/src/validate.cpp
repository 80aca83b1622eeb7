// Reflective validation: reads the rules each field declares in option 1071
// and reports the first broken one with the texts the schemas define.
#include "qv/agentproto/validate.h"

#include <google/protobuf/reflection.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qv/agentproto/agentproto.h"
#include "validate/validate.pb.h"

namespace qv::agentproto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Reason given by each outer error in a chain; the broken rule itself is found in the innermost
// cause.
constexpr char kEmbedded[] = "embedded message failed validation";

// "StringMatchEngine.Set" in package p becomes "StringMatchEngine_Set".
std::string MessageName(const Descriptor* d) {
  std::string name = d->name();
  for (const Descriptor* p = d->containing_type(); p; p = p->containing_type()) {
    name = p->name() + "_" + name;
  }
  return name;
}

// Code points as Go counts them: each byte that does not begin a valid UTF-8
// sequence counts as one.
uint64_t RuneCount(const std::string& s) {
  uint64_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    uint8_t c = static_cast<uint8_t>(s[i]);
    // The lead byte suggests a length and ValidUtf8 decides whether the sequence holds. C3 A9
    // counts as one. E2 82 at the end of the string is too short for its three bytes, so each of
    // the two counts by itself.
    size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (want > 1 && i + want <= s.size() && ValidUtf8(std::string_view(s).substr(i, want))) {
      len = want;
    }
    i += len;
    ++n;
  }
  return n;
}

// Bounds of one numeric rule; reason text empty when the value passes.
template <class Rules, class T>
std::string NumericReason(const Rules& r, T v) {
  auto s = [](auto x) { return std::to_string(x); };
  if (r.has_gt() && r.has_lte()) {
    if (r.lte() > r.gt()) {
      if (v <= r.gt() || v > r.lte()) return "value must be inside range (" + s(r.gt()) + ", " + s(r.lte()) + "]";
    } else if (v > r.lte() && v <= r.gt()) {
      return "value must be outside range (" + s(r.lte()) + ", " + s(r.gt()) + "]";
    }
    return "";
  }
  if (r.has_gte() && r.has_lte()) {
    if (r.lte() > r.gte()) {
      if (v < r.gte() || v > r.lte()) return "value must be inside range [" + s(r.gte()) + ", " + s(r.lte()) + "]";
    } else if (v > r.lte() && v < r.gte()) {
      return "value must be outside range (" + s(r.lte()) + ", " + s(r.gte()) + ")";
    }
    return "";
  }
  if (r.has_gt() && v <= r.gt()) return "value must be greater than " + s(r.gt());
  if (r.has_gte() && v < r.gte()) return "value must be greater than or equal to " + s(r.gte());
  if (r.has_lte() && v > r.lte()) return "value must be less than or equal to " + s(r.lte());
  return "";
}

// Reason text of the declared rule of a singular scalar field, empty if met.
std::string RuleReason(const Message& m, const FieldDescriptor* f) {
  if (!f->options().HasExtension(validate::rules)) return "";
  const validate::FieldRules& rules = f->options().GetExtension(validate::rules);
  const Reflection* r = m.GetReflection();
  // The rule kind has to agree with the field's own type before its getter is called, since
  // reflection aborts on a type mismatch.
  if (rules.has_string() && f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
    const auto& sr = rules.string();
    // The length is counted in characters, not bytes, so a two-byte letter adds one.
    if (sr.has_min_len() && RuneCount(r->GetString(m, f)) < sr.min_len()) {
      return "value length must be at least " + std::to_string(sr.min_len()) + " runes";
    }
  } else if (rules.has_uint32() && f->cpp_type() == FieldDescriptor::CPPTYPE_UINT32) {
    return NumericReason(rules.uint32(), r->GetUInt32(m, f));
  } else if (rules.has_uint64() && f->cpp_type() == FieldDescriptor::CPPTYPE_UINT64) {
    return NumericReason(rules.uint64(), r->GetUInt64(m, f));
  }
  return "";
}

// Declared ahead because Check and Embedded call each other, which is how validation descends
// through nested messages.
std::optional<ValidationError> Check(const Message& m);

// Validates a child and, if it fails, wraps the error in one that names the parent and the field
// leading to the child. Every level adds such a layer, so the result is a chain from the outermost
// message down to the broken rule.
std::optional<ValidationError> Embedded(const Message& parent, std::string field,
                                        const Message& child) {
  std::optional<ValidationError> inner = Check(child);
  if (!inner) return std::nullopt;
  return ValidationError(MessageName(parent.GetDescriptor()), std::move(field), kEmbedded,
                         std::make_shared<const ValidationError>(std::move(*inner)));
}

// Map values that are messages, visited in key order for a stable report.
std::optional<ValidationError> CheckMap(const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  const FieldDescriptor* key = f->message_type()->map_key();
  const FieldDescriptor* value = f->message_type()->map_value();
  if (value->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return std::nullopt;
  // The pointers refer to messages inside m, which is not changed while the list is in use.
  std::vector<std::pair<std::string, const Message*>> entries;
  for (int i = 0; i < r->FieldSize(m, f); ++i) {
    const Message& e = r->GetRepeatedMessage(m, f, i);
    const Reflection* er = e.GetReflection();
    std::string k = key->cpp_type() == FieldDescriptor::CPPTYPE_STRING
                        ? er->GetString(e, key)
                        : std::to_string(er->GetInt64(e, key));
    entries.emplace_back(std::move(k), &er->GetMessage(e, value));
  }
  // Map entries come in no fixed order; without the sort, a map with two bad values could report a
  // different one each time. Keys compare as text, so 10 comes before 9.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : entries) {
    auto err = Embedded(m, UpperCamel(f->name()) + "[" + k + "]", *v);
    if (err) return err;
  }
  return std::nullopt;
}

// Chooses the check by the shape of the field: maps, then messages, then singular scalars.
std::optional<ValidationError> CheckField(const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  // A map field is also a repeated message field, so it has to be caught before the message
  // branch, which would name its errors by index instead of by key.
  if (f->is_map()) return CheckMap(m, f);
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        // Elements are named by their zero-based position, so the third one reads as Name[2].
        auto err = Embedded(m, UpperCamel(f->name()) + "[" + std::to_string(i) + "]",
                            r->GetRepeatedMessage(m, f, i));
        if (err) return err;
      }
      return std::nullopt;
    }
    // An absent message passes: the rules of its fields apply only once it is present. GetMessage
    // would otherwise return the default instance, whose empty fields could break them.
    if (!r->HasField(m, f)) return std::nullopt;
    return Embedded(m, UpperCamel(f->name()), r->GetMessage(m, f));
  }
  // Elements of repeated scalars are not tested; this also keeps repeated fields away from
  // RuleReason.
  if (f->is_repeated()) return std::nullopt;
  std::string reason = RuleReason(m, f);
  if (reason.empty()) return std::nullopt;
  return ValidationError(MessageName(m.GetDescriptor()), UpperCamel(f->name()), reason);
}

// Returns the first error found, and the order is part of the result: plain fields in declaration
// order, then the oneofs. An error inside a oneof is thus reported after one in a plain field,
// even if the oneof is declared earlier.
std::optional<ValidationError> Check(const Message& m) {
  const Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->real_containing_oneof()) continue;
    auto err = CheckField(m, f);
    if (err) return err;
  }
  const Reflection* r = m.GetReflection();
  // Protobuf places the hidden oneofs of proto3 optional fields after the real ones, so counting
  // only real ones still gives valid indexes.
  for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
    const FieldDescriptor* f = r->GetOneofFieldDescriptor(m, d->oneof_decl(i));
    // Nothing to descend into when no member is chosen or the chosen one is a scalar.
    if (!f || f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    auto err = Embedded(m, UpperCamel(f->name()), r->GetMessage(m, f));
    if (err) return err;
  }
  return std::nullopt;
}

}  // namespace

// cause is empty for the error of a broken rule and set for the layers that Embedded adds. It is
// shared and const, so copies of an error can use the same chain.
ValidationError::ValidationError(std::string message_name, std::string field, std::string reason,
                                 std::shared_ptr<const ValidationError> cause, bool key)
    : message_name_(std::move(message_name)),
      field_(std::move(field)),
      reason_(std::move(reason)),
      cause_(std::move(cause)),
      key_(key) {}

std::string ValidationError::ErrorName() const { return message_name_ + "ValidationError"; }

// Joins the chain from the outside in, for example "invalid A.B: embedded message failed
// validation | caused by: invalid B.Name: value length must be at least 3 runes".
std::string ValidationError::Error() const {
  std::string text = "invalid ";
  if (key_) text += "key for ";
  text += message_name_ + "." + field_ + ": " + reason_;
  if (cause_) text += " | caused by: " + cause_->Error();
  return text;
}

// An empty result means that the message passed.
std::optional<ValidationError> Validate(const google::protobuf::Message& message) {
  return Check(message);
}

// A null pointer counts as valid, just as an absent nested message does.
std::optional<ValidationError> Validate(const google::protobuf::Message* message) {
  if (!message) return std::nullopt;
  return Check(*message);
}

}  // namespace qv::agentproto
