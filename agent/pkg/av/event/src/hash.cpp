/*
 * Makes the hashes that identify events and finds media types with libmagic. An event id is the
 * MD5 of a path, and an object hash joins that with the MD5 of the content, so it changes when
 * either does. Both media type functions share one libmagic cookie per thread.
 */
#include <magic.h>
#include <openssl/evp.h>

#include <memory>

#include "qv/agent/av/event/event.h"
#include "qv/agent/helper/system.h"

namespace qv::agent::av::event {

std::string Md5Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half first and two digits per byte, so 0x0a becomes "0a" and the length stays 32.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string ObjectHash(std::string_view path, std::string_view file_md5) {
  return "_" + Md5Hex(path) + "_" + std::string(file_md5);
}

Result<std::string> GenFileHash(const std::string& path) {
  auto md5 = helper::CalcFileMd5(path);
  if (!md5.ok()) return md5.error();
  return ObjectHash(path, *md5);
}

namespace {

struct MagicCloser {
  void operator()(magic_t m) const { magic_close(m); }
};

// One cookie per thread: a cookie is not safe for concurrent use, and
// loading the database for every file would dominate the cost of an event.
magic_t ThreadCookie() {
  thread_local std::unique_ptr<std::remove_pointer_t<magic_t>, MagicCloser> cookie;
  if (!cookie) {
    // MAGIC_ERROR makes a file that cannot be read a null result instead of a text that looks like
    // a type.
    magic_t m = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    if (m == nullptr) return nullptr;
    if (magic_load(m, nullptr) != 0) {
      magic_close(m);
      return nullptr;
    }
    // Set only after a successful load; after a failure the next call tries again.
    cookie.reset(m);
  }
  return cookie.get();
}

}  // namespace

Result<std::string> DetectMediaType(const std::string& path) {
  magic_t m = ThreadCookie();
  if (m == nullptr) return Error("media type database cannot be loaded");
  const char* type = magic_file(m, path.c_str());
  if (type == nullptr) {
    const char* why = magic_error(m);
    return Error(std::string("detect media type of ") + path + ": " + (why ? why : "unknown error"));
  }
  // Copied because the text belongs to the cookie and the next call on this thread overwrites it.
  return std::string(type);
}

Result<std::string> DetectMediaTypeFd(int fd, const std::string& what) {
  magic_t m = ThreadCookie();
  if (m == nullptr) return Error("media type database cannot be loaded");
  const char* type = magic_descriptor(m, fd);
  if (type == nullptr) {
    const char* why = magic_error(m);
    return Error("detect media type of " + what + ": " + (why ? why : "unknown error"));
  }
  return std::string(type);
}

}  // namespace qv::agent::av::event
