// Validation against the field rules that the schemas declare in option 1071.
// Nothing in the agent calls this on what it sends or receives; it exists for
// callers (and tools) that ask whether a message meets the schema.
#pragma once

#include <google/protobuf/message.h>

#include <memory>
#include <optional>
#include <string>

namespace qv::agentproto {

// The first broken rule of one message. The chain of causes leads down to the
// record that names the broken rule.
class ValidationError {
 public:
  ValidationError(std::string message_name, std::string field, std::string reason,
                  std::shared_ptr<const ValidationError> cause = nullptr, bool key = false);

  const std::string& Field() const { return field_; }
  const std::string& Reason() const { return reason_; }
  const ValidationError* Cause() const { return cause_.get(); }
  bool Key() const { return key_; }
  // The message's name with nested names joined by "_" ("StringMatchEngine_Set").
  const std::string& MessageName() const { return message_name_; }
  // "<MessageName>ValidationError".
  std::string ErrorName() const;
  // "invalid [key for ]<MessageName>.<Field>: <Reason>[ | caused by: <cause>]".
  std::string Error() const;

 private:
  std::string message_name_;
  std::string field_;
  std::string reason_;
  std::shared_ptr<const ValidationError> cause_;
  bool key_;
};

// Checks plain fields in declaration order, then each oneof's set member;
// the first failure wins. An absent message (nullptr) is valid.
std::optional<ValidationError> Validate(const google::protobuf::Message& message);
std::optional<ValidationError> Validate(const google::protobuf::Message* message);

}  // namespace qv::agentproto
