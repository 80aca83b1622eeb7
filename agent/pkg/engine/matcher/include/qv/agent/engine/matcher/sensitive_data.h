// The eight built-in sensitive-data expressions (RE2 syntax, compiled as
// written; every one but the geographic one consumes a boundary character on
// each side, and the reported hit is the whole match with those characters).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <re2/re2.h>

namespace qv::agent::engine::matcher {

class SensitiveDataMatcher {
 public:
  std::shared_ptr<const re2::RE2> CitizenIDRe, PhoneNumRe, BankCardNumRe, LicensePlateNumRe, IPv4AddrRe,
      EmailRe, PassportIDRe, GeoAddrRe;

  // The expression of a DlpBuiltInSensitiveDataType (1..8); null otherwise.
  std::shared_ptr<const re2::RE2> ForType(int32_t type) const;
};

// The expression text of each type (1..8); empty for any other number.
std::string_view SensitiveDataPattern(int32_t type);

}  // namespace qv::agent::engine::matcher
