// The account password policy against the server's complexity settings.
#include <re2/re2.h>

#include <algorithm>

#include "qv/process/tools.h"
#include "qv/security/plists.h"
#include "qv/security/security.h"
#include "qv/service/logger.h"
#include "run.h"

namespace qv::security {
namespace {

// The minimum length inside a policy's content, ".{8,}" or ".{12,64}": the
// whole number before the comma (a single character would miss every
// minimum of 10 and more).
const RE2& MinLengthRe() {
  static const RE2 re(R"(policyAttributePassword matches '\.\{(\d+),)");
  return re;
}

}  // namespace

std::optional<uint64_t> PolicyMinLength(std::string_view content) {
  std::string digits;
  if (!RE2::PartialMatch(content, MinLengthRe(), &digits)) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;  // more than any policy could ask
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

CheckItem Checker::CheckPasswordStrength(const PasswordComplexityConfig& settings) const {
  const std::string stem = "security.password_strength";
  auto holds = [&](int v) {
    return std::find(settings.SpecialCharacterTypes.begin(), settings.SpecialCharacterTypes.end(), v) !=
           settings.SpecialCharacterTypes.end();
  };
  const bool need_letters = holds(1) || holds(2);
  const bool need_special = holds(3);

  CheckItem item;
  item.Name = "password_strength";
  item.Title = T(stem + ".title");
  auto r = run::Shell(process::ToolCommand("/usr/bin/pwpolicy") + " -getaccountpolicies", o_.command_timeout);
  if (!r.ok()) {
    item.Message = T(stem + ".safe");
    return item;
  }
  auto policies = DecodePasswordPolicies(r.output);
  if (!policies.ok()) {
    item.Message = T("security.file.decode.error");
    return item;
  }
  bool alphanumeric = false, complex_chars = false;
  for (const auto& p : *policies) {
    if (settings.MinLength > 0 && p.Identifier.find("minLength") != std::string::npos) {
      auto len = PolicyMinLength(p.Content);
      if (!len) return item;
      if (*len < settings.MinLength) {
        QVLOG("密码长度不符合要求，当前长度：{}，要求长度：{}\n", *len, settings.MinLength);
        item.Level = 2;
        item.Message = T(stem + ".unsafe");
        return item;
      }
    }
    if (p.Identifier.find("requireAlphanumeric") != std::string::npos) alphanumeric = true;
    if (p.Identifier.find("minComplexChars") != std::string::npos) complex_chars = true;
  }
  if (need_letters && !alphanumeric) {
    QVLOG("密码未包含字母字符");
    item.Level = 2;
    item.Message = T(stem + ".unsafe");
  } else if (need_special && !complex_chars) {
    QVLOG("密码未包含特殊字符");
    item.Level = 2;
    item.Message = T(stem + ".unsafe");
  } else {
    item.Message = T(stem + ".safe");
  }
  return item;
}

}  // namespace qv::security
