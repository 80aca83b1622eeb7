/*
 * Holds the eight built-in expressions for sensitive data and compiles them into RE2 objects owned
 * by one matcher. The type number, 1 to 8, ties the parts together: table position plus one, the
 * argument given to Compile and the case in ForType have to agree. A new type therefore needs a
 * change in each of these places.
 */
#include <array>

#include "qv/agent/engine/matcher/sensitive_data.h"

namespace qv::agent::engine::matcher {

namespace {

// Indexed by DlpBuiltInSensitiveDataType - 1, exactly as the policy defines them.
constexpr std::array<std::string_view, 8> kPatterns = {
    R"re((?:[^0-9a-zA-Z]|^)([1-9]\d{5}(?:18|19|20)\d{2}(?:(?:0[1-9])|(?:1[0-2]))(?:(?:[0-2][1-9])|10|20|30|31)\d{3}[0-9Xx])(?:[^0-9a-zA-Z]|$))re",  // 1 CitizenIDRe
    R"re((?:[^0-9a-zA-Z]|^)([1](?:(?:[3][0-9])|(?:[4][5-9])|(?:[5][0-3,5-9])|(?:[6][5,6])|(?:[7][0-8])|(?:[8][0-9])|(?:[9][1,8,9]))[0-9]{8})(?:[^0-9a-zA-Z]|$))re",  // 2 PhoneNumRe
    R"re((?:[^0-9a-zA-Z><\.]|^)(62[0-9]{14,17})(?:[^0-9a-zA-Z><\.]|$))re",  // 3 BankCardNumRe
    R"re((?:[^0-9a-zA-Z]|^)([京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼使领][A-Z]\s?[A-Z0-9]{4}[A-Z0-9挂学警港澳])(?:[^0-9a-zA-Z]|$))re",  // 4 LicensePlateNumRe
    R"re((?:[^0-9a-zA-Z><\.]|^)((?:(?:0|[1-9]\d?|1\d\d|2[0-4]\d|25[0-5])\.){3}(?:0|[1-9]\d?|1\d\d|2[0-4]\d|25[0-5]))(?:[^0-9a-zA-Z><\.]|$))re",  // 5 IPv4AddrRe
    R"re(((?:[^省].+省|.+自治区|[^市]+市)(?:[^自治州]+自治州|[^市]+市|[^盟]+盟|[^地区]+地区|.+区划|市辖区)(?:[^市]+市|[^县]+县|[^旗]+旗|.+区|.+岛)?(?:[^区].+区|.+镇)?(?:[^路].+街道|.+街)?(?:[^号].+号楼|.+幢|)?))re",  // 6 GeoAddrRe
    R"re((?:[^\.\-_a-zA-Z0-9]|^)([a-zA-Z0-9]{1,61}(?:[\._\-]?[a-zA-Z0-9]+){0,61}@(?:[a-zA-Z0-9]{1,61}[_\-]?){1,10}(?:\.[a-zA-Z0-9]{1,20}){1,5})(?:[^\.\-_a-zA-Z0-9]|$))re",  // 7 EmailRe
    R"re((?:[^0-9a-zA-Z><\._\-&\?]|^)((?:1[45]\d{7})|(?:[PpSs]\d{7})|(?:[SsGgEe]\d{8})|(?:[GgSsDd]\d{8})|(?:[HhMm]\d{8,10}))(?:[^0-9a-zA-Z><\._\-&\?]|$))re",  // 8 PassportIDRe
};

// With error logging off, an expression that RE2 rejects leaves no trace here: the returned
// pointer is still non-null and only ok() on the object shows the failure.
std::shared_ptr<const re2::RE2> Compile(int32_t type) {
  re2::RE2::Options opt;
  opt.set_log_errors(false);
  return std::make_shared<const re2::RE2>(SensitiveDataPattern(type), opt);
}

}  // namespace

// Type 8 reads entry 7; 0, 9 and negative numbers give an empty view. In each pattern group 1 is
// the value itself. All but type 6 also consume one neighbouring character on either side, unless
// the text starts or ends there, so the whole match can be longer than the value.
std::string_view SensitiveDataPattern(int32_t type) {
  if (type < 1 || type > static_cast<int32_t>(kPatterns.size())) return {};
  return kPatterns[static_cast<size_t>(type - 1)];
}

// The caller shares ownership, so the expression stays alive even if the matcher is destroyed
// first. Unknown types give null, which must be checked before use.
std::shared_ptr<const re2::RE2> SensitiveDataMatcher::ForType(int32_t type) const {
  switch (type) {
    case 1: return CitizenIDRe;
    case 2: return PhoneNumRe;
    case 3: return BankCardNumRe;
    case 4: return LicensePlateNumRe;
    case 5: return IPv4AddrRe;
    case 6: return GeoAddrRe;
    case 7: return EmailRe;
    case 8: return PassportIDRe;
    default: return nullptr;
  }
}

std::shared_ptr<const SensitiveDataMatcher> NewSensitiveDataMatcher() {
  auto m = std::make_shared<SensitiveDataMatcher>();
  m->CitizenIDRe = Compile(1);
  m->PhoneNumRe = Compile(2);
  m->BankCardNumRe = Compile(3);
  m->LicensePlateNumRe = Compile(4);
  m->IPv4AddrRe = Compile(5);
  m->GeoAddrRe = Compile(6);
  m->EmailRe = Compile(7);
  m->PassportIDRe = Compile(8);
  return m;
}

}  // namespace qv::agent::engine::matcher
