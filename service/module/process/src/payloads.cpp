#include "payloads.h"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <ctime>

#include "qv/helper/pem.h"
#include "qv/process/manager.h"
#include "qv/service/version.h"

namespace qv::process {
namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + n, out);
  return ec == std::errc() && p == s.data() + pos + n;
}

// The service's build text as a number; 0 when it is not one.
int64_t BuildNumber() {
  std::string_view b = version::QuorVaneBuild;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), v);
  return ec == std::errc() && p == b.data() + b.size() ? v : 0;
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

int64_t UnixSeconds(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)
  std::tm tm{};
  int y, mo, d, h, mi, s;
  if (!Digits(t, 0, 4, y) || !Digits(t, 5, 2, mo) || !Digits(t, 8, 2, d) || !Digits(t, 11, 2, h) ||
      !Digits(t, 14, 2, mi) || !Digits(t, 17, 2, s))
    return ipc::kNoExpiry;
  size_t i = 19;
  if (i < t.size() && t[i] == '.')
    for (i++; i < t.size() && t[i] >= '0' && t[i] <= '9'; i++) {
    }
  int64_t offset = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int oh, om;
    if (!Digits(t, i + 1, 2, oh) || !Digits(t, i + 4, 2, om)) return ipc::kNoExpiry;
    offset = (t[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  } else if (i >= t.size() || t[i] != 'Z') {
    return ipc::kNoExpiry;
  }
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(::timegm(&tm)) - offset;
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::vector<ipc::DataJson_Cookie> DefaultCookies(const config::Config& c) {
  std::vector<ipc::DataJson_Cookie> out;
  out.push_back({"device_id", QueryEscape(c.DeviceId), "", "", ipc::kNoExpiry, 0, true, true, 0});
  out.push_back({"device_name", QueryEscape(HostName()), "", "", ipc::kNoExpiry, 0, true, true, 0});
  if (c.UserConfig.Cookies)
    for (const auto& k : *c.UserConfig.Cookies) out.push_back({k.Name, k.Value, "", "", ipc::kNoExpiry, 0, false, false, 0});
  return out;
}

ipc::DataJson_UpdateUserToken UserTokenPayload(const config::Config& c, std::vector<ipc::DataJson_Cookie> cookies,
                                               bool logout) {
  ipc::DataJson_UpdateUserToken t;
  t.Domain = c.BaseURL();
  t.DeviceId = c.DeviceId;
  t.Version = version::kVersion;
  t.Build = BuildNumber();
  t.Logout = logout;
  t.Cookie = std::move(cookies);
  return t;
}

Result<ipc::DataJson_CompanyInfo> CompanyPayload(const config::Config& c) {
  ipc::DataJson_CompanyInfo info;
  info.Code = c.Company.Code;
  info.Name = c.Company.Name;
  info.Domain = c.BaseURL();
  info.SoftwarePublicKey = c.Company.PublicKey;
  info.EnableSoftwarePublicKey = c.Company.EnablePublicKey;
  info.EnableSelfSignedCA = c.Company.EnableSelfSigned;
  if (c.Company.EnableSelfSigned && !c.Company.SelfSignedCert.empty()) {
    auto blocks = helper::SplitPemBlocks(c.Company.SelfSignedCert);
    if (!blocks.ok()) return blocks.error();
    info.SelfSignedCA = std::move(*blocks);
  } else {
    info.SelfSignedCA = {""};
  }
  return info;
}

}  // namespace qv::process
