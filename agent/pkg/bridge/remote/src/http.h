// The bridge's HTTPS transport over libcurl: one share handle per bridge keeps
// connections (and TLS sessions) for reuse between requests; each request runs
// on an easy handle of its own, so any number of threads may send at once.
// Company CAs are added to the default store of each TLS context, so the
// system's roots stay trusted beside them.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qv/agent/bridge/remote/remote.h"

namespace qv::agent::bridge::remote {

struct Upload {
  int fd = -1;       // read from the current offset, not owned
  int64_t size = 0;  // sent as Content-Length
};

struct HttpRequest {
  std::string method;  // "GET", "POST" or "PUT"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;            // POST
  const Upload* upload = nullptr;  // PUT
  bool read_reply = true;
};

class RemoteAPIBridge::Http {
 public:
  Http(std::vector<X509*> cas, const Options& opt);
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // Transport failures are errors; any HTTP status is a reply.
  Result<RemoteAPIBridge::Reply> Do(const Context& ctx, const HttpRequest& req) const;

 private:
  struct Share;
  std::vector<X509*> cas_;  // owned; added to every TLS context's store
  const Options& opt_;
  std::unique_ptr<Share> share_;
};

// Parsed certificates of the PEM texts (logging what the bridge does with each).
std::vector<X509*> LoadTrustedCAs(const std::vector<std::string>& pems);

}  // namespace qv::agent::bridge::remote
