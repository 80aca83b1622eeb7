#include "qv/helper/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace qv::helper {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr MemBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
}

std::string BioText(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  return std::string(p, static_cast<size_t>(n));
}

// Calls fn(type, headers, body, length) for each PEM block of `data`.
template <class F>
void ForEachBlock(std::string_view data, F&& fn) {
  BioPtr in = MemBio(data);
  for (;;) {
    char *name = nullptr, *header = nullptr;
    unsigned char* body = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &body, &len) != 1) break;
    fn(name, header, body, len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(body);
  }
  ERR_clear_error();  // the end of the input leaves a "no start line" error
}

}  // namespace

Result<std::vector<std::string>> SplitPemBlocks(std::string_view data) {
  std::vector<std::string> out;
  ForEachBlock(data, [&](const char* name, const char* header, const unsigned char* body, long len) {
    BioPtr mem(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio(mem.get(), name, header, body, len);
    out.push_back(BioText(mem.get()));
  });
  if (out.empty()) return Error("pem empty");
  return out;
}

size_t CertPool::AppendCertsFromPEM(std::string_view pem) {
  size_t added = 0;
  ForEachBlock(pem, [&](const char* name, const char*, const unsigned char* body, long len) {
    const unsigned char* p = body;
    X509* cert = std::string_view(name) == "CERTIFICATE" ? d2i_X509(nullptr, &p, len) : nullptr;
    if (!cert) return;
    BioPtr mem(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(mem.get(), cert);
    certs.push_back(BioText(mem.get()));
    X509_free(cert);
    added++;
  });
  return added;
}

std::string CertPool::Bundle() const {
  std::string out;
  for (const auto& c : certs) out += c;
  return out;
}

CertPool RootCertPool() {
  CertPool pool;
  std::ifstream in(X509_get_default_cert_file());
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  pool.AppendCertsFromPEM(all);
  return pool;
}

}  // namespace qv::helper
