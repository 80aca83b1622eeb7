// The service's HTTPS client of the management server, the gateways' API
// port, and the desktop client's relayed requests. Three process-wide
// transports share one set of settings (no proxy, no connection reuse,
// HTTP/2 by ALPN, the limits of each client's Timings) and differ in the certificate
// check: management (the management host), gateway (the VPN domain) and
// plain (the system's own check).
//
// Requests carry the common device parameters, the User-Agent, the device
// cookies and the jar's cookies; every reply that sets a cookie stores the
// management host's cookies in the configuration and publishes them on
// NetCookiesUpdate. A reply whose action is "logout" raises
// QuorVaneAPIActionLogout on a thread of its own. Session cookies, Set-Cookie
// values and bodies are never logged.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/config/config.h"
#include "qv/context.h"
#include "qv/error.h"
#include "qv/net/cookie_jar.h"
#include "qv/net/response.h"

namespace qv::net {

enum class Transport { kCommon, kManagement, kGateway };

// The limits of a transport; the defaults are the service's. Each client
// carries its own copy, so a caller (or a test) shortens them per client.
struct Timings {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds tls_handshake{5000};
  std::chrono::milliseconds request{10000};
  std::chrono::milliseconds expect_continue{1000};
  std::chrono::seconds keepalive{30};
  std::chrono::milliseconds feedback_request{30000};
  std::chrono::milliseconds http_ping{2000};
  size_t max_body = 16 << 20;  // a longer reply body is an error
};
// One request's client; made fresh for each request.
struct HttpClient {
  std::string baseUrl;
  Transport transport = Transport::kCommon;
  Timings limits;
  std::chrono::milliseconds timeout{10000};  // the whole request; the factories start from limits.request
  std::vector<std::pair<std::string, std::string>> headers;  // User-Agent, csrf-token
  std::vector<std::pair<std::string, std::string>> cookies;  // sent before the jar's
  std::shared_ptr<CookieJar> jar;
};

HttpClient CreateHttpClient(const std::string& base_url);
HttpClient CreateQuorVaneHttpClient();
// Base URL https://<address>:<port> (an IPv6 literal must come bracketed);
// limit in seconds, 10 when below 1.
HttpClient CreateVpnHttpClient(const std::string& address, int port, int limit_seconds);

// What Get, Post and Upload give: the decoded reply, the error, or both (a
// server error code: the reply and an error whose text is its message).
struct [[nodiscard]] Reply {
  std::optional<Response> resp;
  Error err;
  bool ok() const { return err.ok(); }
};

// Every request ends early, with a transport error, once `ctx` is cancelled.
Reply Get(const Context& ctx, const HttpClient& c, const std::string& path,
          const nlohmann::json& params = nlohmann::json::object());
Reply Post(const Context& ctx, const HttpClient& c, const std::string& path, const nlohmann::json& body);
// The same with the body's members in the order they were put in (a plain
// json object sorts its keys), for bodies whose order the server is given.
Reply PostOrdered(const Context& ctx, const HttpClient& c, const std::string& path, const nlohmann::ordered_json& body);
// Multipart form: text fields, and the file as part "file" when the path is
// not empty. A file that cannot be read fails the upload before sending.
Reply Upload(const Context& ctx, const HttpClient& c, const std::string& path, const std::string& file_path,
             const nlohmann::json& fields);

// A raw HTTP exchange (the relay): status, status text ("502 Bad Gateway"),
// headers with lower-case names, and body.
struct HttpResult {
  long status = 0;
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// One part of a multipart form: a text field, or a file when `filename` is set.
struct FormPart {
  std::string name, value, filename;
};
struct RawRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::string content_type;    // empty: none
  std::vector<FormPart> form;  // not empty: a multipart POST in place of body
};
// The transport failures told apart for the user. An error of Do carries
// one as its Code() (kept through Wrap); the values lie clear of errno's.
enum class Failure : int {
  kOther = 7000,
  kTimeout,
  kUnreachable,
  kNoRoute,
  kNameLookup,
  kReset,
  kCertificate,
  kCancelled,  // the request's context was cancelled
};
// Transport errors read like Go's: `Get "<url>": dial tcp ...: connection
// refused`, `Get "<url>": context canceled`.
Result<HttpResult> Do(const Context& ctx, const HttpClient& c, const RawRequest& req);

// The transport error as the user's translated text (timeout, unreachable,
// no route, name lookup, reset, certificate, else a general failure), by the
// error's Failure code; an error without one is a general failure.
Error NetError(const Error& err);

// Common query parameters: made once (os, model, brand, app_version,
// build_number, os_version, soc), plus the language of each call.
nlohmann::json GetBaseParameters();
std::string GetUserAgent();
// The device cookies, made once: device_id and device_name, query-escaped.
config::CookieList GetCustomCookies();
// The device cookies, then the jar's cookies for the management host.
config::CookieList GetQuorVaneCookies();
// Each cookie replaces the jar's one of the same name for the management
// host; then the cookies are stored and published.
void SetCookies(const std::vector<JarCookie>& cookies);
// A new empty jar, and no stored cookies. Nothing is published.
void ClearCookies();
// Stores the jar's cookies for the management host and publishes them.
void CookiesUpdate();

// The text of "url error", given when a base URL does not parse.
inline constexpr char kURLError[] = "url error";

// Go's url.QueryEscape: space as "+", reserved bytes percent-encoded.
std::string QueryEscape(std::string_view s);
// "name=value" as a Cookie header pair: bytes a cookie may not hold are
// dropped; a value with a space or a comma is quoted.
std::string CookiePairText(std::string_view name, std::string_view value);
// Query text of a parameter map: keys lower-cased and sorted; texts as they
// are, numbers in decimal, other values as JSON text.
std::string EncodeQuery(const nlohmann::json& params);

}  // namespace qv::net
