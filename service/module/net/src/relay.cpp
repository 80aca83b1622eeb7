// The relay of the desktop client's own HTTP requests.
#include "qv/config/config.h"
#include "qv/net/api.h"
#include "qv/service/logger.h"

namespace qv::net {

namespace {

// Scheme (lower case) and authority (host and port as written), or nullopt
// when the text is not an absolute URL.
std::optional<std::pair<std::string, std::string>> SchemeAndAuthority(const std::string& url) {
  size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  std::string scheme = url.substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string auth = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  if (auth.empty()) return std::nullopt;
  for (char& c : auth) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::pair{scheme, auth};
}

bool IsFormText(const std::string& body) {
  if (body.empty() || body.find('=') == std::string::npos) return false;
  for (unsigned char c : body)
    if (!(std::isalnum(c) || std::string_view("=&%+-_.~*").find(static_cast<char>(c)) != std::string_view::npos)) return false;
  return true;
}

std::string ContentType(const std::string& body) {
  if (!body.empty() && ParseJson(body).ok()) return "application/json";
  if (IsFormText(body)) return "application/x-www-form-urlencoded";
  return "";
}

}  // namespace

RelayResult Http(const Context& ctx, const std::string& method, const std::string& url, const std::string& body) {
  auto target = SchemeAndAuthority(url);
  if (!target || (target->first != "http" && target->first != "https"))
    return {std::nullopt, Error("unsupported protocol scheme in " + url)};
  auto base = SchemeAndAuthority(config::Share().BaseURL());
  RawRequest req;
  req.method = method.empty() ? "GET" : method;
  for (char& c : req.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  req.url = url;
  req.body = body;
  req.content_type = ContentType(body);
  HttpClient client;
  if (base && base->second == target->second) {
    client = CreateQuorVaneHttpClient();
    std::string fragment;
    if (size_t hash = req.url.find('#'); hash != std::string::npos) {
      fragment = req.url.substr(hash);
      req.url.erase(hash);
    }
    req.url += (req.url.find('?') == std::string::npos ? "?" : "&") + EncodeQuery(GetBaseParameters()) + fragment;
  } else {
    // The shared jar sends another host only its own cookies: the
    // management login stays with the management host.
    client = CreateHttpClient("");
  }
  auto res = Do(ctx, client, req);
  if (!res.ok()) {
    QVLOGLN("request error:", res.error());
    return {std::nullopt, NetError(res.error())};
  }
  for (const auto& [k, v] : res->headers)
    if (k == "set-cookie") {
      CookiesUpdate();
      break;
    }
  return {std::move(*res), Error()};
}

}  // namespace qv::net
