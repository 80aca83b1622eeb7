// Checked decoding and encoding. Before protobuf parses a body, a small walk
// over the wire bytes finds the faults protobuf would report only as "parse
// failed" (or log on its own): where the bytes are malformed, which string
// field holds invalid UTF-8, and nesting too deep to handle safely.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/reflection.h>

#include <cstdint>
#include <string>

#include "qv/agentproto/agentproto.h"

namespace qv::agentproto {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Reflection;

// One cursor, pos_, moves through the whole body. Nested messages are walked in the same view with
// a nearer end, so offsets in errors count from the start of the body. pos_ never passes the
// current end, which the subtractions end - pos_ rely on.
class WireWalker {
 public:
  explicit WireWalker(std::string_view bytes) : data_(bytes) {}

  // Walks one message body [pos_, end); `type` is null inside unknown data.
  // Inside a group (`group` > 0) the walk ends at that group's end tag.
  Error Walk(size_t end, const Descriptor* type, int depth, uint32_t group = 0, size_t group_at = 0) {
    while (pos_ < end) {
      size_t at = pos_;
      uint64_t tag = 0;
      // The largest accepted tag, 0xFFFFFFFF, gives field number 536870911, the highest protobuf
      // allows. A tag of 0x0A splits into field 1 and wire type 2.
      if (!Varint(end, &tag) || tag > 0xFFFFFFFFu) return Fault("malformed field tag", at);
      uint32_t number = static_cast<uint32_t>(tag >> 3);
      int wire = static_cast<int>(tag & 7);
      if (number == 0) return Fault("field number 0", at);
      if (wire == 4) {
        if (group == 0) return Fault("end of group without a start", at);
        if (number != group) return Fault("group ends with the wrong field number", at);
        // pos_ now stands just past the end tag, so the walk that met the start tag goes on from
        // there.
        return Error();
      }
      Error err = Value(end, type, number, wire, depth, at);
      if (!err.ok()) return err;
    }
    return group == 0 ? Error() : Fault("unterminated group", group_at);
  }

 private:
  Error Value(size_t end, const Descriptor* type, uint32_t number, int wire, int depth,
              size_t at) {
    uint64_t ignored = 0;
    switch (wire) {
      case 0:
        return Varint(end, &ignored) ? Error() : Fault("truncated varint", at);
      case 1:
        return Skip(end, 8) ? Error() : Fault("truncated fixed64 value", at);
      case 5:
        return Skip(end, 4) ? Error() : Fault("truncated fixed32 value", at);
      case 2:
        // A field unknown to the schema, or inside a group, passes as null; its bytes are then
        // skipped by length without a look inside.
        return Delimited(end, type ? type->FindFieldByNumber(static_cast<int>(number)) : nullptr,
                         depth, at);
      case 3:
        return Group(end, number, depth, at);
      default:
        return Fault("reserved wire type " + std::to_string(wire), at);
    }
  }

  Error Delimited(size_t end, const FieldDescriptor* field, int depth, size_t at) {
    uint64_t len = 0;
    if (!Varint(end, &len)) return Fault("truncated length", at);
    // Compared by subtraction, because pos_ + len could wrap around for a len near 2^64.
    if (len > end - pos_) return Fault("length " + std::to_string(len) + " runs past the end", at);
    size_t start = pos_;
    size_t stop = pos_ + static_cast<size_t>(len);
    if (field && field->type() == FieldDescriptor::TYPE_MESSAGE) {
      // The root is level 0, so a message at level 100 passes and one at 101 fails before it is
      // entered. Map entries are messages too and use up a level.
      if (depth + 1 > kMaxNestingDepth) return TooDeep(at);
      Error err = Walk(stop, field->message_type(), depth + 1);
      if (!err.ok()) return err;
    } else if (field && field->type() == FieldDescriptor::TYPE_STRING &&
               !ValidUtf8(data_.substr(start, stop - start))) {
      return Fault("field " + field->full_name() + " holds invalid UTF-8", at);
    } else if (field && field->is_packable() && !Packed(field, stop)) {
      return Fault("malformed packed list of field " + field->full_name(), at);
    }
    // Skipped bytes and fixed-width lists have not moved pos_ yet; for the rest it is already at
    // stop.
    pos_ = stop;
    return Error();
  }

  // A packed run of numbers must hold whole values.
  bool Packed(const FieldDescriptor* field, size_t stop) {
    size_t len = stop - pos_;
    switch (field->type()) {
      case FieldDescriptor::TYPE_FIXED32:
      case FieldDescriptor::TYPE_SFIXED32:
      case FieldDescriptor::TYPE_FLOAT:
        return len % 4 == 0;
      case FieldDescriptor::TYPE_FIXED64:
      case FieldDescriptor::TYPE_SFIXED64:
      case FieldDescriptor::TYPE_DOUBLE:
        return len % 8 == 0;
      default: {
        uint64_t ignored = 0;
        while (pos_ < stop) {
          if (!Varint(stop, &ignored)) return false;
        }
        return true;
      }
    }
  }

  Error Group(size_t end, uint32_t number, int depth, size_t at) {
    if (depth + 1 > kMaxNestingDepth) return TooDeep(at);
    // A group carries no length, so the parent's end is the limit and the end tag with this number
    // closes it. The null type means its contents are checked for form and depth, not for UTF-8.
    return Walk(end, nullptr, depth + 1, number, at);
  }

  bool Varint(size_t end, uint64_t* out) {
    uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ >= end) return false;
      uint8_t b = static_cast<uint8_t>(data_[pos_++]);
      // The tenth byte has room only for bit 63, so anything above 1 would overflow 64 bits or run
      // on to an eleventh byte. A shorter case: 0x96 0x01 gives 0x16 + (1 << 7) = 150.
      if (shift == 63 && b > 1) return false;
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) {
        *out = v;
        return true;
      }
    }
    return false;
  }

  bool Skip(size_t end, size_t n) {
    if (end - pos_ < n) return false;
    pos_ += n;
    return true;
  }

  static Error Fault(const std::string& what, size_t at) {
    return Error(what + " at offset " + std::to_string(at));
  }
  static Error TooDeep(size_t at) {
    return Fault("messages nested deeper than " + std::to_string(kMaxNestingDepth) + " levels", at);
  }

  std::string_view data_;
  size_t pos_ = 0;
};

// Reflective UTF-8 check of every string field, nested messages and map
// entries included; names the first offending field.
Error CheckStrings(const Message& m) {
  const Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      // Reflection may return a reference to scratch instead of the stored string, so scratch must
      // live as long as s is in use.
      std::string scratch;
      int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
      for (int i = 0; i < n; ++i) {
        const std::string& s = f->is_repeated() ? r->GetRepeatedStringReference(m, f, i, &scratch)
                                                : r->GetStringReference(m, f, &scratch);
        if (!ValidUtf8(s)) return Error("field " + f->full_name() + " holds invalid UTF-8");
      }
    } else if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
      // Reflection shows a map as a repeated field of entry messages, so the recursion reaches map
      // keys and values here.
      int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
      for (int i = 0; i < n; ++i) {
        const Message& sub = f->is_repeated() ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f);
        Error err = CheckStrings(sub);
        if (!err.ok()) return err;
      }
    }
  }
  return Error();
}

}  // namespace

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra = 0;
    // These bound the second byte only; later ones may be 0x80 to 0xBF. The surrogate ED A0 80 is
    // refused because A0 is above the 0x9F set for ED.
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;   // no overlongs
      if (c == 0xED) hi = 0x9F;   // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;   // no overlongs
      if (c == 0xF4) hi = 0x8F;   // nothing past U+10FFFF
    } else {
      return false;
    }
    // The lead byte needs that many more bytes after it. E2 82 at the end of the text leaves 2
    // bytes, 2 <= 2, and is refused before s[i + k] could read past the end.
    if (s.size() - i <= static_cast<size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      uint8_t b = static_cast<uint8_t>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
    }
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

Error Decode(std::string_view bytes, Message* out) {
  out->Clear();
  const std::string what = "decode " + out->GetDescriptor()->full_name();
  // ArrayInputStream takes its size as an int; this keeps the cast below from overflowing.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return Error("body larger than 2 GiB").Wrap(what);
  WireWalker walker(bytes);
  Error err = walker.Walk(bytes.size(), out->GetDescriptor(), 0);
  if (!err.ok()) return err.Wrap(what);
  google::protobuf::io::ArrayInputStream raw(bytes.data(), static_cast<int>(bytes.size()));
  google::protobuf::io::CodedInputStream in(&raw);
  // The walk above already bounds the depth; protobuf's own limit must not
  // be the tighter one.
  in.SetRecursionLimit(kMaxNestingDepth + 8);
  // A parse can stop early at an end-group or zero tag and still return true;
  // ConsumedEntireMessage catches that. A failed parse may have filled part of out, hence the
  // second Clear.
  if (!out->ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    out->Clear();
    return Error("malformed protobuf encoding").Wrap(what);
  }
  return Error();
}

Result<std::string> Encode(const Message& message) {
  Error err = CheckStrings(message);
  if (!err.ok()) return err.Wrap("encode " + message.GetDescriptor()->full_name());
  std::string out;
  {
    // The inner block matters: coded is destroyed before raw and gives back the unused part of its
    // buffer, so out has its final length only when both are gone.
    google::protobuf::io::StringOutputStream raw(&out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

std::string Text(const Message* message) {
  return message ? message->ShortDebugString() : "<nil>";
}

}  // namespace qv::agentproto
