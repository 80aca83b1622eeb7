#include "qv/net/tls_check.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "qv/config/config.h"
#include "qv/net/cookie_jar.h"

namespace qv::net {

namespace {

bool IsAddress(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

X509_STORE* BuildStore(const ServerCheck& check) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  if (!check.pool) {
    X509_STORE_set_default_paths(store);
    return store;
  }
  for (const std::string& pem : check.pool->certs) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) continue;
    if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(bio);
  }
  ERR_clear_error();
  return store;
}

// The store of the last pool, kept while that pool is the configured one:
// parsing every root certificate for each handshake costs more than the
// handshake itself. The pool is never changed in place (replaced whole).
std::mutex g_store_mu;  // guards the three below
std::weak_ptr<const helper::CertPool> g_store_pool;
bool g_store_system = false;
X509_STORE* g_store = nullptr;

// A reference to the trust store for the check's pool; the caller frees it.
X509_STORE* TrustStore(const ServerCheck& check) {
  std::lock_guard lock(g_store_mu);
  bool same = check.pool ? (!g_store_pool.expired() && g_store_pool.lock() == check.pool) : g_store_system;
  if (!same || !g_store) {
    X509_STORE* fresh = BuildStore(check);
    if (!fresh) return nullptr;
    if (g_store) X509_STORE_free(g_store);
    g_store = fresh;
    g_store_pool = check.pool;
    g_store_system = !check.pool;
  }
  X509_STORE_up_ref(g_store);
  return g_store;
}

int Verify(X509_STORE_CTX* outer, void* arg) {
  auto* check = static_cast<ServerCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(outer);
  if (check->expected_name.empty()) {
    check->failure = check->name_error.empty() ? "x509: no expected server name: certificate refused" : check->name_error;
    X509_STORE_CTX_set_error(outer, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  X509_STORE* store = TrustStore(*check);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  int ok = 0;
  int err = X509_V_ERR_UNSPECIFIED;
  if (store && ctx && X509_STORE_CTX_init(ctx, store, leaf, X509_STORE_CTX_get0_untrusted(outer)) == 1) {
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (IsAddress(check->expected_name)) X509_VERIFY_PARAM_set1_ip_asc(param, check->expected_name.c_str());
    else X509_VERIFY_PARAM_set1_host(param, check->expected_name.c_str(), 0);
    ok = X509_verify_cert(ctx) == 1;
    err = X509_STORE_CTX_get_error(ctx);
  }
  if (!ok) {
    check->failure = std::string("x509: certificate not valid for ") + check->expected_name + ": " +
                     X509_verify_cert_error_string(err);
    X509_STORE_CTX_set_error(outer, err == X509_V_OK ? X509_V_ERR_UNSPECIFIED : err);
  } else {
    X509_STORE_CTX_set_error(outer, X509_V_OK);
  }
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

}  // namespace

ServerCheck ManagementCheck() {
  config::Config c = config::Share();
  ServerCheck check;
  check.pool = c.CertPool;
  auto u = SplitUrl(c.BaseURL());
  if (!u || u->host.empty()) check.name_error = "x509: management base URL does not parse: " + c.BaseURL();
  else check.expected_name = u->host;
  return check;
}

ServerCheck GatewayCheck() {
  config::Config c = config::Share();
  ServerCheck check;
  check.pool = c.CertPool;
  check.expected_name = c.VPNDomain;
  if (check.expected_name.empty()) check.name_error = "x509: no VPN domain configured: gateway certificate refused";
  return check;
}

void InstallServerCheck(SSL_CTX* ctx, ServerCheck* check) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, Verify, check);
}

}  // namespace qv::net
