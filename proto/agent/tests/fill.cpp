/*
 * Fills protobuf messages and lists their fields through descriptors and reflection alone, so no
 * concrete message type is named here. Fill chooses which fields to set and hands each one to
 * SetOne, which writes a value and calls Fill again for a nested message. SetFieldNames then reads
 * what a message really holds, while ReachableFields reads what its type could hold, and the
 * difference is what the filling missed. Each call keeps its own sets, so nothing is shared
 * between calls.
 */
#include "fill.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/reflection.h>

#include <set>

namespace qv::agentproto::testing {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Values come from the field number plus k, the element index, so that neighbouring fields and
// list elements mostly differ: field 5 with k = 1 gives int32 -6 and uint32 106. Singular fields
// avoid zero because proto3 does not write a plain field holding its default.
void SetOne(Message* m, const FieldDescriptor* f, int variant, int depth, int max_depth, int k) {
  const Reflection* r = m->GetReflection();
  bool rep = f->is_repeated();
  int n = f->number() + k;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      rep ? r->AddBool(m, f, k == 0) : r->SetBool(m, f, true);
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      rep ? r->AddInt32(m, f, -n) : r->SetInt32(m, f, -n);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      rep ? r->AddInt64(m, f, -(int64_t{1} << 40) - n) : r->SetInt64(m, f, -(int64_t{1} << 40) - n);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      rep ? r->AddUInt32(m, f, 100 + n) : r->SetUInt32(m, f, 100 + n);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      rep ? r->AddUInt64(m, f, (uint64_t{1} << 40) + n) : r->SetUInt64(m, f, (uint64_t{1} << 40) + n);
      break;
    case FieldDescriptor::CPPTYPE_ENUM: {
      const auto* e = f->enum_type();
      // Index 0 is passed over since a proto3 enum starts with zero. The clamp keeps short enums
      // in range: with two values, k = 0 and k = 1 both take index 1.
      int v = e->value(std::min(e->value_count() - 1, 1 + k))->number();
      rep ? r->AddEnumValue(m, f, v) : r->SetEnumValue(m, f, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s = f->name() + "-" + std::to_string(k) + "-\xC3\xA9";
      rep ? r->AddString(m, f, s) : r->SetString(m, f, s);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      Message* sub = rep ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      // The entry's key and value are set directly, and the extra level counts: from max_depth 6 a
      // message value gets Fill with 4, a plain submessage with 5.
      if (f->is_map()) {
        SetOne(sub, sub->GetDescriptor()->map_key(), variant, depth + 1, max_depth, k);
        SetOne(sub, sub->GetDescriptor()->map_value(), variant, depth + 1, max_depth, k);
      } else if (depth + 1 < max_depth) {
        Fill(sub, variant + k, max_depth - depth - 1);
      }
      break;
    }
    // Float and double fields land here and stay unset.
    default:
      break;
  }
}

void Names(const Message& m, bool full, std::set<std::string>* out) {
  std::vector<const FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    if (full) {
      out->insert(f->full_name());
    } else if (!f->containing_type()->options().map_entry()) {
      out->insert(f->name());
    }
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const Reflection* r = m.GetReflection();
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); ++i) Names(r->GetRepeatedMessage(m, f, i), full, out);
    } else {
      Names(r->GetMessage(m, f), full, out);
    }
  }
}

int MaxOneof(const Descriptor* d, std::set<const Descriptor*>* seen) {
  // A type seen before yields 1, the neutral value, which ends the walk on recursive types.
  if (!seen->insert(d).second) return 1;
  int best = 1;
  for (int i = 0; i < d->real_oneof_decl_count(); ++i) best = std::max(best, d->oneof_decl(i)->field_count());
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->message_type()) best = std::max(best, MaxOneof(d->field(i)->message_type(), seen));
  }
  return best;
}

}  // namespace

void Fill(Message* m, int variant, int max_depth) {
  const Descriptor* d = m->GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (const auto* o = f->real_containing_oneof()) {
      if (o->field(variant % o->field_count()) != f) continue;
    }
    // With no depth left, submessages are skipped, but a map still gets its entry.
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && max_depth <= 1 && !f->is_map()) continue;
    // Maps keep one entry so that encodings compare byte for byte.
    int count = f->is_map() ? 1 : f->is_repeated() ? 2 : 1;
    for (int k = 0; k < count; ++k) SetOne(m, f, variant, 0, max_depth, k);
  }
}

int VariantCount(const Descriptor* d) {
  std::set<const Descriptor*> seen;
  return MaxOneof(d, &seen);
}

std::vector<std::string> SetFieldNames(const Message& m, bool full) {
  std::set<std::string> names;
  Names(m, full, &names);
  return {names.begin(), names.end()};
}

std::vector<std::string> ReachableFields(const Descriptor* root) {
  std::set<const Descriptor*> seen;
  std::vector<const Descriptor*> todo{root};
  std::set<std::string> out;
  while (!todo.empty()) {
    const Descriptor* d = todo.back();
    todo.pop_back();
    if (!seen.insert(d).second) continue;
    for (int i = 0; i < d->field_count(); ++i) {
      out.insert(d->field(i)->full_name());
      if (d->field(i)->message_type()) todo.push_back(d->field(i)->message_type());
    }
  }
  return {out.begin(), out.end()};
}

std::string Hex(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes above 7F from turning into negative indexes.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    // Spaces and other non-hex characters are skipped, even between the two digits of a byte; a
    // last digit without a partner adds nothing.
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

}  // namespace qv::agentproto::testing
