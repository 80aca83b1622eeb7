#include "qv/net/http_client.h"

#include <curl/curl.h>

#include <mutex>
#include <thread>

#include "qv/gojson.h"
#include "qv/helper/file.h"
#include "qv/i18n/i18n.h"
#include "qv/kvo/kvo.h"
#include "qv/service/logger.h"
#include "qv/service/version.h"
#include "qv/system/system.h"
#include "qv/task_group.h"
#include "qv/thread.h"
#include "qv/wireguard/eventdispatcher.h"

namespace qv::net {

namespace {

std::mutex g_jar_mu;  // guards g_jar (the reference; the jar locks itself)
std::shared_ptr<CookieJar> g_jar;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool BaseParses(const std::string& base) {
  auto u = SplitUrl(base);
  return u && !u->host.empty();
}

std::shared_ptr<CookieJar> ShareCookieJar() {
  std::lock_guard lock(g_jar_mu);
  if (!g_jar) {
    g_jar = std::make_shared<CookieJar>();
    config::Config c = config::Share();
    if (c.UserConfig.Cookies && BaseParses(c.BaseURL())) {
      std::vector<JarCookie> stored;
      for (const config::Cookie& k : *c.UserConfig.Cookies) stored.push_back(JarCookie{k.Name, k.Value, "/", "", {}, 0, false, false});
      g_jar->SetCookies(c.BaseURL(), stored);
    }
  }
  return g_jar;
}

std::shared_ptr<CookieJar> CurrentJar() {
  std::lock_guard lock(g_jar_mu);
  return g_jar;
}

config::Cookie NameValue(const std::string& name, const std::string& value) {
  config::Cookie c;
  c.Name = name;
  c.Value = value;
  return c;
}

// "map[k1:v1 k2:v2]", as the log has always shown the parameters.
std::string MapText(const nlohmann::json& m) {
  std::string out = "map[";
  bool first = true;
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (!first) out += ' ';
    first = false;
    out += it.key() + ":" + (it->is_string() ? it->get<std::string>() : it->dump());
  }
  return out + "]";
}

const nlohmann::json& FixedParameters() {
  static const nlohmann::json params = [] {
    const system::Info& info = system::GetInfo();
    nlohmann::json p = {{"os", info.OS},
                        {"model", info.Model},
                        {"brand", info.Brand},
                        {"app_version", version::kVersion},
                        {"build_number", version::QuorVaneBuild},
                        {"os_version", info.Version},
                        {"soc", info.SoC}};
    QVLOGLN("Base paramters:", MapText(p));
    return p;
  }();
  return params;
}

// Raised on a thread of its own so that the caller has its reply at once
// (a listener may stop the very client that is asking). The group is made
// after the dispatcher's first use, so it is joined before the dispatcher
// goes at exit.
void RaiseLogout(const Response& r) {
  static TaskGroup raised;
  raised.Go("logout-event", [r] {
    eventdispatcher::SharedDispatcher().DispatchEvent({nullptr, eventdispatcher::kActionLogout, r});
  });
}

bool HasSetCookie(const HttpResult& r) {
  for (const auto& [k, v] : r.headers)
    if (k == "set-cookie") return true;
  return false;
}

// Builds "<base>/<path>?<query>"; nullopt when the base does not parse.
std::optional<std::string> RequestUrl(const std::string& base, const std::string& path, const nlohmann::json& params) {
  if (!BaseParses(base)) return std::nullopt;
  CURLU* u = curl_url();
  std::optional<std::string> out;
  if (u && curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK) {
    curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
    char* text = nullptr;
    // The query is joined as text: the URL parser would rewrite its
    // escapes in lower case.
    std::string q = EncodeQuery(params);
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) out = std::string(text) + (q.empty() ? "" : "?" + q);
    curl_free(text);
  }
  curl_url_cleanup(u);
  return out;
}

nlohmann::json MergedParameters(const nlohmann::json& given) {
  nlohmann::json p = GetBaseParameters();
  if (given.is_object())
    for (auto it = given.begin(); it != given.end(); ++it) p[it.key()] = *it;
  return p;
}

Reply HandleResponse(const std::string& url, const Result<HttpResult>& res) {
  try {
    if (res.ok() && HasSetCookie(*res)) CookiesUpdate();
    std::string body = res.ok() ? res->body : std::string();
    auto decoded = DecodeResponse(body);
    if (!decoded.ok()) {
      QVLOGLN("request url:", url);
      if (!res.ok()) {
        QVLOGLN("err:", res.error());
        return Reply{std::nullopt, NetError(res.error())};
      }
      QVLOGLN("err:", decoded.error());
      // The body is not logged: it may hold what a captive portal or a
      // hostile server sent, of any size.
      QVLOG("status code: {}, body: <{} bytes>", res->status, body.size());
      return Reply{std::nullopt, Error(i18n::Value("http.server.error", {std::to_string(res->status)}))};
    }
    Response r = std::move(*decoded);
    if (Lower(r.Action) == "logout") RaiseLogout(r);
    if (r.Code == 0) return Reply{std::move(r), Error()};
    QVLOG("request url: {}, err: {}", url, ResponseText(r));
    std::string message = r.Message;
    return Reply{std::move(r), Error(message)};
  } catch (const std::exception& e) {
    QVLOGLN("handleResponse recover : ", e.what());
    return Reply{};
  }
}

Reply Finish(const std::string& path, Reply r) {
  if (!r.resp && r.err.ok()) {
    QVLOGLN("handleResponse no error, but resp is nil : ", path);
    r.err = Error("handleResponse no error, but resp is nil");
  }
  return r;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back('+');
    else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string CookiePairText(std::string_view name, std::string_view value) {
  std::string n;
  for (char c : name) n.push_back(c == '\n' || c == '\r' ? '-' : c);
  std::string v;
  for (unsigned char c : value)
    if (c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\') v.push_back(static_cast<char>(c));
  if (v.find(' ') != std::string::npos || v.find(',') != std::string::npos) v = "\"" + v + "\"";
  return n + "=" + v;
}

std::string EncodeQuery(const nlohmann::json& params) {
  std::map<std::string, std::string> sorted;
  if (params.is_object())
    for (auto it = params.begin(); it != params.end(); ++it)
      sorted[Lower(it.key())] = it->is_string() ? it->get<std::string>() : GoJson(*it);
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

nlohmann::json GetBaseParameters() {
  nlohmann::json p = FixedParameters();
  std::string lang = config::Share().UserConfig.Lang;
  p["language"] = lang.size() > 2 ? lang.substr(0, 2) : lang;
  return p;
}

std::string GetUserAgent() {
  const system::Info& info = system::GetInfo();
  return fmt::format("QuorVane/{} (darwin; {} {}; {})", version::kVersion, info.OS, info.Version,
                     config::Share().UserConfig.Lang);
}

config::CookieList GetCustomCookies() {
  static const config::CookieList cookies = [] {
    config::CookieList l;
    for (auto [name, value] : {std::pair{"device_id", config::Share().DeviceId},
                               std::pair{"device_name", system::GetInfo().HostName}}) {
      config::Cookie c = NameValue(name, QueryEscape(value));
      c.Secure = true;
      c.HttpOnly = true;
      l.push_back(c);
    }
    return l;
  }();
  return cookies;
}

config::CookieList GetQuorVaneCookies() {
  config::CookieList out = GetCustomCookies();
  std::string base = config::Share().BaseURL();
  if (!BaseParses(base)) return out;
  for (const auto& [n, v] : ShareCookieJar()->Cookies(base)) out.push_back(NameValue(n, v));
  return out;
}

void CookiesUpdate() {
  auto jar = CurrentJar();
  std::string base = config::Share().BaseURL();
  if (!jar || !BaseParses(base)) return;
  config::CookieList list;
  for (const auto& [n, v] : jar->Cookies(base)) list.push_back(NameValue(n, v));
  config::SetCookies(list);
  (void)kvo::Publish(kvo::kNetCookiesUpdate, list);  // nobody subscribed: the value is lost, by design
}

void SetCookies(const std::vector<JarCookie>& cookies) {
  std::string base = config::Share().BaseURL();
  if (!BaseParses(base)) return;
  auto jar = ShareCookieJar();
  for (const JarCookie& c : cookies) {
    JarCookie k = c;
    // Written for the management host itself, whatever domain and path the
    // desktop client gave, as the jar would keep cookies written back whole.
    k.domain.clear();
    if (k.path.empty()) k.path = "/";
    jar->SetCookies(base, {k});
  }
  CookiesUpdate();
}

void ClearCookies() {
  {
    std::lock_guard lock(g_jar_mu);
    g_jar = std::make_shared<CookieJar>();
  }
  config::SetCookies(config::CookieList{});
}

HttpClient CreateHttpClient(const std::string& base_url) {
  HttpClient c;
  c.baseUrl = base_url;
  c.transport = Transport::kCommon;
  c.timeout = c.limits.request;
  c.jar = ShareCookieJar();
  c.headers.emplace_back("User-Agent", GetUserAgent());
  return c;
}

HttpClient CreateQuorVaneHttpClient() {
  std::string base = config::Share().BaseURL();
  HttpClient c = CreateHttpClient(base);
  for (const config::Cookie& k : GetCustomCookies()) c.cookies.emplace_back(k.Name, k.Value);
  c.transport = Transport::kManagement;
  if (BaseParses(base)) {
    std::string csrf;
    for (const auto& [n, v] : c.jar->Cookies(base))
      if (n == "csrf-token") {
        csrf = v;
        break;
      }
    c.headers.emplace_back("csrf-token", csrf);
  }
  return c;
}

HttpClient CreateVpnHttpClient(const std::string& address, int port, int limit_seconds) {
  HttpClient c = CreateHttpClient(fmt::format("https://{}:{}", address, port));
  for (const config::Cookie& k : GetCustomCookies()) c.cookies.emplace_back(k.Name, k.Value);
  c.timeout = limit_seconds >= 1 ? std::chrono::milliseconds(std::chrono::seconds(limit_seconds)) : c.limits.request;
  c.transport = Transport::kGateway;
  std::string base = config::Share().BaseURL();
  if (BaseParses(base))
    for (const auto& [n, v] : c.jar->Cookies(base)) c.cookies.emplace_back(n, v);
  // The jar's own cookies are for the gateway's host; the management login
  // travels as request cookies above.
  return c;
}

Reply Get(const Context& ctx, const HttpClient& c, const std::string& path, const nlohmann::json& params) {
  auto url = RequestUrl(c.baseUrl, path, MergedParameters(params));
  if (!url) return Reply{std::nullopt, Error(kURLError)};
  RawRequest req;
  req.url = *url;
  return Finish(path, HandleResponse(*url, Do(ctx, c, req)));
}

namespace {

Reply PostText(const Context& ctx, const HttpClient& c, const std::string& path, std::string body) {
  auto url = RequestUrl(c.baseUrl, path, GetBaseParameters());
  if (!url) return Reply{std::nullopt, Error(kURLError)};
  RawRequest req;
  req.method = "POST";
  req.url = *url;
  req.body = std::move(body);
  req.content_type = "application/json";
  return Finish(path, HandleResponse(*url, Do(ctx, c, req)));
}

}  // namespace

Reply Post(const Context& ctx, const HttpClient& c, const std::string& path, const nlohmann::json& body) {
  return PostText(ctx, c, path, GoJson(body));
}

Reply PostOrdered(const Context& ctx, const HttpClient& c, const std::string& path, const nlohmann::ordered_json& body) {
  return PostText(ctx, c, path, GoJson(body));
}

Reply Upload(const Context& ctx, const HttpClient& c, const std::string& path, const std::string& file_path,
             const nlohmann::json& fields) {
  auto url = RequestUrl(c.baseUrl, path, GetBaseParameters());
  if (!url) return Reply{std::nullopt, Error(kURLError)};
  RawRequest req;
  req.method = "POST";
  req.url = *url;
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it)
      req.form.push_back({it.key(), it->is_string() ? it->get<std::string>() : it->dump(), ""});
  if (!file_path.empty()) {
    // A part whose file cannot be read fails the upload: never its error
    // text in place of the file's bytes.
    auto data = helper::ReadFile(file_path);
    if (!data.ok()) return Reply{std::nullopt, data.error().Wrap("read file error")};
    std::string name = file_path.substr(file_path.find_last_of('/') + 1);
    req.form.push_back({"file", std::move(*data), name});
  }
  return Finish(path, HandleResponse(*url, Do(ctx, c, req)));
}

Error NetError(const Error& err) {
  if (err.ok()) return Error();
  static const std::pair<Failure, const char*> table[] = {
      {Failure::kTimeout, "http.timeout"},        {Failure::kUnreachable, "http.unreachable"},
      {Failure::kNoRoute, "http.noroute"},        {Failure::kNameLookup, "http.dns.error"},
      {Failure::kReset, "http.reset"},            {Failure::kCertificate, "http.certificate"},
  };
  for (const auto& [kind, key] : table)
    if (err.Code() == static_cast<int>(kind)) return Error(i18n::Value(key));
  return Error(i18n::Value("http.failed"));
}

}  // namespace qv::net
