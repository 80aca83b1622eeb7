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

}  // namespace

Result<std::vector<std::string>> SplitPemBlocks(std::string_view data) {
  std::vector<std::string> out;
  BioPtr in = MemBio(data);
  for (;;) {
    char *name = nullptr, *header = nullptr;
    unsigned char* body = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &body, &len) != 1) break;
    BioPtr mem(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio(mem.get(), name, header, body, len);
    out.push_back(BioText(mem.get()));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(body);
  }
  ERR_clear_error();
  if (out.empty()) return Error("pem empty");
  return out;
}

size_t CertPool::AppendCertsFromPEM(std::string_view pem) {
  size_t added = 0;
  BioPtr in = MemBio(pem);
  for (;;) {
    char *name = nullptr, *header = nullptr;
    unsigned char* body = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &body, &len) != 1) break;
    const unsigned char* p = body;
    X509* cert = std::string_view(name) == "CERTIFICATE" ? d2i_X509(nullptr, &p, len) : nullptr;
    if (cert) {
      BioPtr mem(BIO_new(BIO_s_mem()), BIO_free);
      PEM_write_bio_X509(mem.get(), cert);
      certs.push_back(BioText(mem.get()));
      X509_free(cert);
      added++;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(body);
  }
  ERR_clear_error();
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
