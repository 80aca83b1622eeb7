// The HTTP client's cookie jar: RFC 6265 storage and matching, with domain
// cookies refused for public suffixes (libpsl's list). Safe for concurrent
// use; one mutex guards the entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::net {

// A cookie as a Set-Cookie header or the desktop client hands it over.
struct JarCookie {
  std::string name;
  std::string value;
  std::string path;    // empty: the request path's folder
  std::string domain;  // empty: host-only
  std::optional<std::chrono::system_clock::time_point> expires;
  int64_t max_age = 0;  // > 0 seconds to live; < 0 delete now; 0 unset
  bool secure = false;
  bool http_only = false;
  // The SameSite mode as the desktop client numbers it: 0 not given,
  // 1 the attribute without a known mode, 2 Lax, 3 Strict, 4 None.
  int64_t same_site = 0;
};

// One Set-Cookie header value; nullopt when it has no name.
std::optional<JarCookie> ParseSetCookie(std::string_view header);

// Scheme, host (lower case, no port, no brackets) and path of a URL.
struct UrlParts {
  std::string scheme, host, path;
};
std::optional<UrlParts> SplitUrl(std::string_view url);

class CookieJar {
 public:
  // Stores the cookies that `url` may set; others are dropped.
  void SetCookies(const std::string& url, const std::vector<JarCookie>& cookies);
  // Name and value of the cookies to send to `url`, longest path first.
  std::vector<std::pair<std::string, std::string>> Cookies(const std::string& url);

 private:
  struct Entry {
    std::string name, value, domain, path;
    bool host_only = true, secure = false, http_only = false, persistent = false;
    int64_t same_site = 0;
    std::chrono::system_clock::time_point expires;
    uint64_t seq = 0;  // creation order
  };
  std::mutex mu_;  // guards entries_ and seq_
  std::vector<Entry> entries_;
  uint64_t seq_ = 0;
};

}  // namespace qv::net
