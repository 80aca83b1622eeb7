// The audit reader's shared types: the event number of a record, the token
// interfaces every token record implements, and one decoded record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/error.h"

namespace qv::bsm {

using Bytes = std::span<const uint8_t>;

// The audit event number of a record's header token.
using EventType = uint16_t;

// "AUE_OPEN(3)" for a named number, "Unknown(116)" otherwise.
std::string EventTypeString(EventType e);
// The bare name ("AUE_OPEN"), or nothing for an unnamed number.
std::optional<std::string_view> EventTypeName(EventType e);
// How many numbers have a name.
int EventNameCount();

// A sizer's answer. more > 0: that many further bytes are needed before the
// size is known (size is then a lower bound). more == 0: size is the token's
// total length. err set: the bytes cannot start a token.
struct TokenSize {
  size_t size = 0;
  size_t more = 0;
  Error err;
};

class BSMToken {
 public:
  virtual ~BSMToken() = default;
  // The token id (first byte) of this record type.
  virtual uint8_t Id() const = 0;
  // Sizes a token of this type from its bytes read so far; reads no field.
  virtual TokenSize CalcTokenSize(Bytes b) const = 0;
  // Fills the record from exactly the token's bytes, id included.
  virtual Error FromBytes(Bytes b) = 0;
};

class BSMHeaderToken : public BSMToken {
 public:
  virtual EventType GetEventType() const = 0;
  // Length of the whole record in bytes, header and trailer included.
  virtual uint64_t GetRecordByteCount() const = 0;
  virtual uint64_t GetSeconds() const = 0;
};

using TokenPtr = std::shared_ptr<BSMToken>;

// One decoded audit record. When Err is set, Tokens holds what was decoded
// before the failure.
struct BSMRecord {
  uint64_t Seconds = 0;
  bsm::EventType EventType = 0;
  std::vector<TokenPtr> Tokens;
  Error Err;
};

// The token as T when it is one (by token id, so it costs no RTTI walk).
template <class T>
std::shared_ptr<T> TokenAs(const TokenPtr& t) {
  if (!t || t->Id() != T::kId) return nullptr;
  return std::static_pointer_cast<T>(t);
}

}  // namespace qv::bsm
