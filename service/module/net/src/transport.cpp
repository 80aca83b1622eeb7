// The three transports over libcurl: one easy handle per request, never a
// reused connection, driven by a multi handle of its own so that the
// request's context ends it at once.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>

#include "qv/net/curl_perform.h"
#include "qv/net/http_client.h"
#include "qv/net/tls_check.h"

namespace qv::net {

namespace {

bool Http2Available() {
  static const bool yes = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    return v && (v->features & CURL_VERSION_HTTP2);
  }();
  return yes;
}

const char* StatusText(long code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Everything one transfer needs in its callbacks.
struct Transfer {
  HttpResult result;
  size_t max_body = 0;
  bool too_large = false;
  bool handshake_timeout = false;
  std::chrono::milliseconds tls_limit{0};
  std::chrono::steady_clock::time_point start;
  ServerCheck check;
  bool https = false;
  bool tls_done = false;
  bool cancelled = false;
  CURL* handle = nullptr;
};

size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t len = size * n;
  if (t->result.body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->result.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    t->result.headers.clear();  // a new block (after 100 Continue)
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  t->result.headers.emplace_back(std::move(name), std::string(value));
  return size * n;
}

// Ends a TLS handshake that outlasts its own limit (libcurl has one limit
// for TCP and TLS together).
int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(arg);
  if (!t->https || t->tls_done) return 0;
  curl_off_t connected = 0, tls_done = 0;
  curl_easy_getinfo(t->handle, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(t->handle, CURLINFO_APPCONNECT_TIME_T, &tls_done);
  if (tls_done > 0) {
    t->tls_done = true;
    return 0;
  }
  if (connected <= 0) return 0;
  auto in_handshake = std::chrono::steady_clock::now() - t->start - std::chrono::microseconds(connected);
  if (in_handshake <= t->tls_limit) return 0;
  t->handshake_timeout = true;
  return 1;
}

CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  InstallServerCheck(static_cast<SSL_CTX*>(ssl_ctx), &t->check);
  return CURLE_OK;
}

std::string Op(const std::string& method) {
  std::string out;
  for (char c : method) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

struct Failed {
  std::string text;
  Failure kind = Failure::kOther;
};

Failure CertificateOr(CURLcode rc, Failure other) {
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Failure::kCertificate;
    default:
      return other;
  }
}

// The failure in the words Go's client uses (the log has always shown
// them), and its kind for NetError.
Failed Describe(CURL* h, CURLcode rc, const Transfer& t, const char* errbuf) {
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return {"dial tcp: lookup: no such host (" + detail + ")", Failure::kNameLookup};
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return {"dial tcp: connect: connection refused", Failure::kOther};
      if (os_errno == ENETUNREACH) return {"dial tcp: connect: network is unreachable", Failure::kUnreachable};
      if (os_errno == EHOSTUNREACH) return {"dial tcp: connect: no route to host", Failure::kNoRoute};
      if (os_errno == ETIMEDOUT) return {"dial tcp: i/o timeout", Failure::kTimeout};
      return {"dial tcp: " + detail, Failure::kOther};
    case CURLE_OPERATION_TIMEDOUT:
      return {"context deadline exceeded (Client.Timeout exceeded while awaiting headers)", Failure::kTimeout};
    case CURLE_ABORTED_BY_CALLBACK:
      if (t.cancelled) return {"context canceled", Failure::kCancelled};
      if (t.handshake_timeout) return {"net/http: TLS handshake timeout", Failure::kTimeout};
      return {detail, Failure::kOther};
    case CURLE_PEER_FAILED_VERIFICATION:
      return {"tls: failed to verify certificate: " +
                  (t.check.failure.empty() ? "x509: certificate " + detail : t.check.failure),
              Failure::kCertificate};
    case CURLE_SSL_CONNECT_ERROR:
      if (!t.check.failure.empty()) return {"tls: failed to verify certificate: " + t.check.failure, Failure::kCertificate};
      if (os_errno == ECONNRESET) return {"read: connection reset by peer", Failure::kReset};
      return {"tls: " + detail, Failure::kOther};
    case CURLE_WRITE_ERROR:
      if (t.too_large) return {"response body too large", Failure::kOther};
      return {detail, Failure::kOther};
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      if (os_errno == ECONNRESET) return {"read: connection reset by peer", Failure::kReset};
      return {rc == CURLE_GOT_NOTHING ? "EOF" : detail, Failure::kOther};
    default:
      return {detail, CertificateOr(rc, Failure::kOther)};
  }
}

curl_slist* Headers(const HttpClient& c, const RawRequest& req) {
  curl_slist* list = nullptr;
  for (const auto& [k, v] : c.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  if (!req.content_type.empty()) list = curl_slist_append(list, ("Content-Type: " + req.content_type).c_str());
  list = curl_slist_append(list, "Expect:");
  return list;
}

std::string CookieHeader(const HttpClient& c, const std::string& url) {
  std::string out;
  auto add = [&](const std::string& n, const std::string& v) {
    if (!out.empty()) out += "; ";
    out += CookiePairText(n, v);
  };
  for (const auto& [n, v] : c.cookies) add(n, v);
  if (c.jar)
    for (const auto& [n, v] : c.jar->Cookies(url)) add(n, v);
  return out;
}

void StoreSetCookies(const HttpClient& c, const std::string& url, const HttpResult& r) {
  if (!c.jar) return;
  std::vector<JarCookie> set;
  for (const auto& [k, v] : r.headers)
    if (k == "set-cookie")
      if (auto jc = ParseSetCookie(v)) set.push_back(std::move(*jc));
  if (!set.empty()) c.jar->SetCookies(url, set);
}

}  // namespace

namespace {

curl_mime* Mime(const RawRequest& req, CURL* h) {
  if (req.form.empty()) return nullptr;
  curl_mime* mime = curl_mime_init(h);
  for (const FormPart& p : req.form) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, p.name.c_str());
    curl_mime_data(part, p.value.data(), p.value.size());
    if (!p.filename.empty()) {
      curl_mime_filename(part, p.filename.c_str());
      curl_mime_type(part, "application/octet-stream");
    }
  }
  return mime;
}

}  // namespace

Result<HttpResult> Do(const Context& ctx, const HttpClient& c, const RawRequest& req) {
  bool h2 = Http2Available();
  const Timings& tm = c.limits;
  CURL* h = curl_easy_init();
  if (!h) return Error("http client: cannot make a request handle");
  Transfer t;
  t.max_body = tm.max_body;
  t.tls_limit = tm.tls_handshake;
  t.start = std::chrono::steady_clock::now();
  t.handle = h;
  t.https = req.url.rfind("https:", 0) == 0 || req.url.rfind("HTTPS:", 0) == 0;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((tm.connect + tm.tls_handshake).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(c.timeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(tm.keepalive.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(tm.keepalive.count()));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(tm.expect_continue.count()));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (c.transport != Transport::kCommon) {
    t.check = c.transport == Transport::kManagement ? ManagementCheck() : GatewayCheck();
    // libcurl's own check is off, and with it the loading of the system
    // bundle for every connection; InstallServerCheck turns verification
    // back on with the service's check, which fails the handshake itself.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
  }
  std::string cookie = CookieHeader(c, req.url);
  if (!cookie.empty()) curl_easy_setopt(h, CURLOPT_COOKIE, cookie.c_str());
  curl_slist* headers = Headers(c, req);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_mime* mime = Mime(req, h);
  if (mime) {
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
  } else if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    else if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method != "HEAD") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
  }
  CURLcode rc = net::PerformUnlessCancelled(ctx, h, t.cancelled);
  Result<HttpResult> out = Error();
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.result.status);
    t.result.status_text = std::to_string(t.result.status);
    if (const char* s = StatusText(t.result.status); *s) t.result.status_text += std::string(" ") + s;
    StoreSetCookies(c, req.url, t.result);
    out = std::move(t.result);
  } else {
    Failed f = Describe(h, rc, t, errbuf);
    out = Error(Op(req.method) + " \"" + req.url + "\": " + f.text, static_cast<int>(f.kind));
  }
  curl_slist_free_all(headers);
  if (mime) curl_mime_free(mime);
  curl_easy_cleanup(h);
  return out;
}

}  // namespace qv::net
