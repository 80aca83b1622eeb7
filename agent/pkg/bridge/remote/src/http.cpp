#include "http.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "qv/agent/log/logger.h"

namespace qv::agent::bridge::remote {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });  // failure shows on first use
}

struct Transfer {
  const Context* ctx = nullptr;
  const Options* opt = nullptr;
  std::string body;
  bool too_big = false;
  const Upload* upload = nullptr;
  int read_errno = 0;
};

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->opt->max_reply_bytes) {
    t->too_big = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

size_t OnDiscard(char*, size_t size, size_t n, void*) { return size * n; }

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  for (;;) {
    ssize_t got = read(t->upload->fd, buf, size * n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    t->read_errno = errno;
    return CURL_READFUNC_ABORT;
  }
}

// Called about once a second even while nothing moves: a cancelled context
// ends the request.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Cancelled() ? 1 : 0;
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  const auto* cas = static_cast<const std::vector<X509*>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* ca : *cas) (void)X509_STORE_add_cert(store, ca);  // a duplicate is no failure
  return CURLE_OK;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

// Locks of the share handle, one per kind of shared data libcurl asks for.
struct RemoteAPIBridge::Http::Share {
  CURLSH* sh = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu;

  Share() {
    sh = curl_share_init();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Share() { curl_share_cleanup(sh); }
  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* user) {
    static_cast<Share*>(user)->mu[static_cast<size_t>(d)].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* user) { static_cast<Share*>(user)->mu[static_cast<size_t>(d)].unlock(); }
};

std::vector<X509*> LoadTrustedCAs(const std::vector<std::string>& pems) {
  const auto& log = log::ApiLogger();
  std::vector<X509*> out;
  if (pems.empty()) {
    log.Debug("received trusted certificate is empty");
    return out;
  }
  for (const auto& pem : pems) {
    if (pem.empty()) continue;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    size_t added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      out.push_back(cert);
      ++added;
    }
    BIO_free(bio);
    if (added == 0) log.Error("failed to append certificate to http client");
    log.Debug("append trusted ca to cert pool:" + pem);
  }
  return out;
}

RemoteAPIBridge::Http::Http(std::vector<X509*> cas, const Options& opt)
    : cas_(std::move(cas)), opt_(opt), share_(std::make_unique<Share>()) {
  GlobalInit();
}

RemoteAPIBridge::Http::~Http() {
  share_.reset();
  for (X509* c : cas_) X509_free(c);
}

Result<RemoteAPIBridge::Reply> RemoteAPIBridge::Http::Do(const Context& ctx, const HttpRequest& req) const {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error("curl: cannot make a request handle");
  CURL* c = easy.get();
  Transfer t;
  t.ctx = &ctx;
  t.opt = &opt_;
  t.upload = req.upload;

  const char* protocols = opt_.allow_plain_http ? "https,http" : "https";
  curl_easy_setopt(c, CURLOPT_SHARE, share_->sh);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (getenv("QV_CURL_DEBUG")) curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // only the server itself, never an environment proxy
  if (!cas_.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &cas_);
  }
  const long timeout_ms = static_cast<long>(opt_.io_timeout.count());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // A reply or body that stalls: less than one byte a second for the whole limit.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeout_ms + 999) / 1000));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (req.read_reply) {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  } else {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnDiscard);
  }

  curl_slist* raw = nullptr;
  for (const auto& [k, v] : req.headers) raw = curl_slist_append(raw, (k + (v.empty() ? ";" : ": " + v)).c_str());
  if (req.upload) raw = curl_slist_append(raw, "Expect:");  // no 100-continue round trip
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method == "PUT" && req.upload) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.upload->size));
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (t.too_big) return Error("reply body larger than " + std::to_string(opt_.max_reply_bytes) + " bytes");
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Error("request cancelled");
    if (t.read_errno != 0) return ErrnoError("read upload file", t.read_errno);
    return Error(std::string("curl: ") + curl_easy_strerror(rc), static_cast<int>(rc));
  }
  RemoteAPIBridge::Reply reply;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  reply.status = status == 0 ? 200 : status;
  char* type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  reply.content_type = type ? type : "text/plain; charset=utf-8";
  reply.body = std::move(t.body);
  return reply;
}

}  // namespace qv::agent::bridge::remote
