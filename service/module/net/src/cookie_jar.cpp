#include "qv/net/cookie_jar.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <libpsl.h>

#include <algorithm>

#include "qv/text.h"

namespace qv::net {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsIP(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool IsPublicSuffix(const std::string& domain) {
  static const psl_ctx_t* psl = psl_builtin();
  return psl && psl_is_public_suffix2(psl, domain.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

std::string DefaultPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return "/";
  size_t i = path.rfind('/');
  return i == 0 ? "/" : path.substr(0, i);
}

bool PathMatch(const std::string& request, const std::string& cookie) {
  if (request == cookie) return true;
  if (request.rfind(cookie, 0) != 0) return false;
  return cookie.back() == '/' || request[cookie.size()] == '/';
}

}  // namespace

std::optional<UrlParts> SplitUrl(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::string text(url);
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *path = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      curl_url_get(u, CURLUPART_PATH, &path, 0);
      std::string h = Lower(host);
      if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
      out = UrlParts{Lower(scheme), h, path ? path : "/"};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(path);
  }
  curl_url_cleanup(u);
  return out;
}

std::optional<JarCookie> ParseSetCookie(std::string_view header) {
  JarCookie c;
  bool first = true;
  while (true) {
    size_t semi = header.find(';');
    std::string_view part = Trim(header.substr(0, semi), " \t");
    size_t eq = part.find('=');
    std::string_view key = Trim(part.substr(0, eq), " \t");
    std::string_view val = eq == std::string_view::npos ? std::string_view() : Trim(part.substr(eq + 1), " \t");
    if (first) {
      if (key.empty() || eq == std::string_view::npos) return std::nullopt;
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      c.name = std::string(key);
      c.value = std::string(val);
      first = false;
    } else {
      std::string k = Lower(key);
      if (k == "path") c.path = std::string(val);
      else if (k == "domain") c.domain = std::string(val);
      else if (k == "secure") c.secure = true;
      else if (k == "httponly") c.http_only = true;
      else if (k == "samesite") {
        std::string mode = Lower(val);
        c.same_site = mode == "lax" ? 2 : mode == "strict" ? 3 : mode == "none" ? 4 : 1;
      }
      else if (k == "max-age") {
        try {
          size_t used = 0;
          long long n = std::stoll(std::string(val), &used);
          if (used == val.size()) c.max_age = n <= 0 ? -1 : n;
        } catch (const std::exception&) {
          // an unreadable Max-Age is ignored, as browsers do
        }
      } else if (k == "expires") {
        time_t t = curl_getdate(std::string(val).c_str(), nullptr);
        if (t != -1) c.expires = std::chrono::system_clock::from_time_t(t);
      }
    }
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return c;
}

void CookieJar::SetCookies(const std::string& url, const std::vector<JarCookie>& cookies) {
  auto u = SplitUrl(url);
  if (!u || u->host.empty()) return;
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  for (const JarCookie& c : cookies) {
    Entry e;
    e.name = c.name;
    e.value = c.value;
    e.secure = c.secure;
    e.http_only = c.http_only;
    e.same_site = c.same_site;
    std::string domain = Lower(c.domain);
    if (!domain.empty() && domain[0] == '.') domain.erase(0, 1);
    if (domain.empty() || domain == u->host) {
      e.domain = u->host;
    } else {
      // A domain cookie: never for an address, a public suffix, or a
      // domain the host is not inside.
      if (IsIP(u->host) || IsPublicSuffix(domain)) continue;
      if (u->host.size() <= domain.size() || u->host.compare(u->host.size() - domain.size(), domain.size(), domain) != 0 ||
          u->host[u->host.size() - domain.size() - 1] != '.')
        continue;
      e.domain = domain;
      e.host_only = false;
    }
    e.path = (c.path.empty() || c.path[0] != '/') ? DefaultPath(u->path) : c.path;
    bool remove = false;
    if (c.max_age < 0) {
      remove = true;
    } else if (c.max_age > 0) {
      e.expires = now + std::chrono::seconds(c.max_age);
      e.persistent = true;
    } else if (c.expires) {
      if (*c.expires <= now) remove = true;
      e.expires = *c.expires;
      e.persistent = true;
    }
    auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& x) {
      return x.name == e.name && x.domain == e.domain && x.path == e.path;
    });
    if (remove) {
      if (same != entries_.end()) entries_.erase(same);
      continue;
    }
    if (same != entries_.end()) {
      e.seq = same->seq;
      *same = std::move(e);
    } else {
      e.seq = ++seq_;
      entries_.push_back(std::move(e));
    }
  }
}

std::vector<std::pair<std::string, std::string>> CookieJar::Cookies(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  auto u = SplitUrl(url);
  if (!u || u->host.empty()) return out;
  bool https = u->scheme == "https" || u->scheme == "wss";
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.persistent && e.expires <= now; });
  std::vector<const Entry*> hits;
  for (const Entry& e : entries_) {
    bool domain_ok = e.host_only ? u->host == e.domain
                                 : (u->host == e.domain || (u->host.size() > e.domain.size() &&
                                                            u->host.compare(u->host.size() - e.domain.size(), e.domain.size(), e.domain) == 0 &&
                                                            u->host[u->host.size() - e.domain.size() - 1] == '.'));
    if (!domain_ok || !PathMatch(u->path, e.path) || (e.secure && !https)) continue;
    hits.push_back(&e);
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Entry* a, const Entry* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->seq < b->seq;
  });
  for (const Entry* e : hits) out.emplace_back(e->name, e->value);
  return out;
}

}  // namespace qv::net
