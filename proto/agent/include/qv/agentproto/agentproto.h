// Operations on the agent's policy and event messages beyond what protoc
// generates: checked decoding and encoding, log text, debug JSON, enum names
// with a decimal fallback, compressed file descriptors and lookup by name.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/error.h"

namespace qv::agentproto {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;

// Deepest message nesting a decoded body may have (the root is level 0). Rule
// trees nest without bound in the schema; this keeps decoding, validation and
// destruction of hostile bodies off the end of the stack.
inline constexpr int kMaxNestingDepth = 100;

// Clears `out` and decodes `bytes` into it. Malformed bytes, a string field
// that is not valid UTF-8 and nesting deeper than kMaxNestingDepth fail with a
// clear error; `out` is then left cleared. Unknown fields are kept.
Error Decode(std::string_view bytes, Message* out);

// The binary encoding: known fields by number, map entries sorted, unknown
// fields last. Fails (and writes nothing) when a string field holds bytes
// that are not valid UTF-8, which no peer could decode.
Result<std::string> Encode(const Message& message);

// One-line protobuf text form for logs; "<nil>" for an absent message.
std::string Text(const Message* message);

// The debug JSON form for log lines: proto field names as keys, zero values
// left out, enums as numbers, a oneof under its slot name in upper camel case
// holding one key (the set member in upper camel case) or null.
std::string DebugJson(const Message& message);

// Upper camel case of a proto name: cfg_sync_interval -> CfgSyncInterval.
std::string UpperCamel(std::string_view name);

// Enum value name, or the empty text for an undeclared number.
std::string EnumName(const EnumDescriptor* type, int number);
// Enum value name, or the decimal number for an undeclared one.
std::string EnumString(const EnumDescriptor* type, int number);
// Number of an exactly spelled value name.
std::optional<int> EnumValue(const EnumDescriptor* type, std::string_view name);

template <class E>
std::string EnumString(E value) {
  return EnumString(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The gzip-compressed FileDescriptorProto of a schema file, made once per
// file; every call returns the same bytes.
const std::string& CompressedFileDescriptor(const FileDescriptor* file);

// Position of a type inside its file: [i] for a top-level type, [i, j] for a
// type nested in message i, and so on.
std::vector<int> DescriptorPath(const Descriptor* type);
std::vector<int> DescriptorPath(const EnumDescriptor* type);

// Every schema file of the agent in registration order: the rule extension,
// the rule tree, cfg.v1, cfg.v2, event.v1, event.v2 (each file after the
// files it imports). Linking this pulls every schema into the program.
const std::vector<const FileDescriptor*>& SchemaFiles();

// The top-level messages that travel on their own (policies, requests and
// replies), in the order above.
const std::vector<const Descriptor*>& RootMessages();

// A message type by full name, or by a suffix after a dot that names exactly
// one type ("cfg.v2.AVCfg", "ScreenWatermarkCfg").
Result<const Descriptor*> FindMessage(std::string_view name);

// A new empty message of the type.
std::unique_ptr<Message> NewMessage(const Descriptor* type);

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values
// past U+10FFFF), the check protobuf applies to proto3 strings.
bool ValidUtf8(std::string_view bytes);

}  // namespace qv::agentproto
