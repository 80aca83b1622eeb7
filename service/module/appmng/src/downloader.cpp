#include "qv/appmng/downloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "qv/appmng/rate_limiter.h"
#include "qv/defer.h"
#include "qv/net/curl_perform.h"

namespace qv::appmng {
namespace {

// State of one attempt, shared with libcurl's callbacks.
struct Attempt {
  int fd = -1;
  CURL* handle = nullptr;
  const Context* ctx = nullptr;
  TokenBucket* bucket = nullptr;
  int64_t offset = 0;  // bytes already in the file when the attempt began
  int64_t size = 0;    // 0: unknown
  int64_t max_unsized = 0;  // the cap while the size is unknown
  int64_t written = 0;
  bool ranged = false;
  bool started = false;
  long status = 0;
  bool restarted = false;  // a 200 to a range request: the file was emptied
  Error failure;           // why a callback ended the transfer
  bool cancelled = false;
  net::ServerCheck check;
  std::function<void(const std::string&)> log;
  StreamDigest* digest = nullptr;
};

void Log(const Attempt& a, const std::string& line) {
  if (a.log) a.log(line);
}

Error WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return ErrnoError("write package", errno);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Error();
}

// The first body bytes: decide what the status means for the file.
Error OnFirstBytes(Attempt& a) {
  curl_easy_getinfo(a.handle, CURLINFO_RESPONSE_CODE, &a.status);
  if (a.status > 299) return Error("bad status: " + std::to_string(a.status));
  if (a.ranged && a.offset > 0 && a.status != 206) {
    // The server sent the whole package: start the file again from zero.
    if (ftruncate(a.fd, 0) != 0) return ErrnoError("truncate partial file", errno);
    a.offset = 0;
    a.restarted = true;
    if (a.digest) a.digest->Reset();
    Log(a, "server ignored the range request, download restarts from zero");
  }
  return Error();
}

size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  auto* a = static_cast<Attempt*>(arg);
  size_t len = size * n;
  if (!a->started) {
    a->started = true;
    a->failure = OnFirstBytes(*a);
  }
  if (!a->failure.ok()) return 0;
  if (a->size > 0 && a->offset + a->written + static_cast<int64_t>(len) > a->size) {
    a->failure = Error("download longer than the announced size " + std::to_string(a->size));
    return 0;
  }
  if (a->size <= 0 && a->written + static_cast<int64_t>(len) > a->max_unsized) {
    a->failure = Error("download of unknown size longer than " + std::to_string(a->max_unsized) + " bytes", EFBIG);
    return 0;
  }
  if (a->bucket) {
    // Never more than one burst per wait.
    for (size_t left = len; left > 0;) {
      int64_t take = std::min<int64_t>(static_cast<int64_t>(left), a->bucket->burst());
      if (Error e = a->bucket->Wait(*a->ctx, take); !e.ok()) {
        a->cancelled = a->ctx->Cancelled();
        a->failure = e;
        return 0;
      }
      left -= static_cast<size_t>(take);
    }
  }
  if (Error e = WriteAll(a->fd, data, len); !e.ok()) {
    a->failure = e;
    return 0;
  }
  a->written += static_cast<int64_t>(len);
  if (a->digest) a->digest->Update(data, len);
  return len;
}

CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* arg) {
  net::InstallServerCheck(static_cast<SSL_CTX*>(ssl_ctx), &static_cast<Attempt*>(arg)->check);
  return CURLE_OK;
}

bool IsHttps(const std::string& url) { return url.size() > 8 && strncasecmp(url.c_str(), "https://", 8) == 0; }
bool IsHttp(const std::string& url) { return url.size() > 7 && strncasecmp(url.c_str(), "http://", 7) == 0; }

// One GET into `fd`; `range_from` >= 0 asks for bytes from there to size-1.
Error Fetch(const Context& ctx, const DownloadOptions& o, int fd, int64_t range_from, TokenBucket* bucket) {
  static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  if (!init) return Error("http client: cannot start");
  CURL* h = curl_easy_init();
  if (!h) return Error("http client: cannot make a request handle");
  Defer cleanup([h] { curl_easy_cleanup(h); });
  Attempt a;
  a.fd = fd;
  a.handle = h;
  a.ctx = &ctx;
  a.bucket = bucket;
  a.offset = range_from > 0 ? range_from : 0;
  a.size = o.size;
  a.max_unsized = o.max_unsized;
  a.ranged = range_from >= 0;
  a.log = o.log;
  a.digest = o.digest;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, o.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, o.allow_plain_http ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  if (o.attempt_timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.attempt_timeout.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  std::string range;
  if (a.ranged) {
    range = std::to_string(a.offset) + "-" + std::to_string(o.size - 1);
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  }
  if (IsHttps(o.url)) {
    a.check = o.server_check ? o.server_check() : net::ManagementCheck();
    // Our own check takes the place of libcurl's (see net/tls_check.h).
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &a);
  }
  CURLcode rc = net::PerformUnlessCancelled(ctx, h, a.cancelled);
  if (a.cancelled || ctx.Cancelled()) return Error("Get \"" + o.url + "\": context canceled");
  if (!a.failure.ok()) return a.failure;
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (!a.check.failure.empty()) detail += " (" + a.check.failure + ")";
    return Error("Get \"" + o.url + "\": " + detail);
  }
  if (!a.started) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    if (a.status > 299) return Error("bad status: " + std::to_string(a.status));
    if (a.ranged && a.offset > 0 && a.status != 206) {
      // An empty 200 to a range request: nothing of ours is worth keeping.
      if (ftruncate(fd, 0) != 0) return ErrnoError("truncate partial file", errno);
      if (o.digest) o.digest->Reset();
    }
  }
  return Error();
}

Result<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return int64_t{0};
    return PathError("lstat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    // Not ours: take it away rather than write through it.
    if (unlink(path.c_str()) != 0) return PathError("remove", path, errno);
    return int64_t{0};
  }
  return static_cast<int64_t>(st.st_size);
}

Result<int> OpenNew(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", path, errno);
  return fd;
}

Result<int> OpenAppend(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Error("partial file is not a regular file: " + path);
  }
  return fd;
}

// Feeds the first `n` bytes of the file to the digest, from a fresh start.
Error FeedDigest(StreamDigest* digest, const std::string& path, int64_t n) {
  if (!digest) return Error();
  digest->Reset();
  if (n == 0) return Error();
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::vector<char> buf(1 << 20);
  Error err;
  while (n > 0 && err.ok()) {
    ssize_t r = read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size()))));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) err = Error("partial file shorter than its size: " + path);
    else {
      digest->Update(buf.data(), static_cast<size_t>(r));
      n -= r;
    }
  }
  close(fd);
  return err;
}

Error Move(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return Error("rename " + from + " " + to + ": " + ErrnoText(errno), errno);
  return Error();
}

Error PartialAttempt(const Context& ctx, const DownloadOptions& o, TokenBucket* bucket) {
  const std::string partial = o.path + ".download";
  auto have = FileSize(partial);
  if (!have.ok()) return have.error();
  int64_t offset = *have;
  if (o.log) o.log("offset: " + std::to_string(offset) + "\nfileSize: " + std::to_string(o.size));
  if (offset > o.size) {
    // Longer than the package can be: the bytes are not the package's.
    if (o.log) o.log("partial file longer than the package, download restarts from zero");
    offset = 0;
  }
  if (Error e = FeedDigest(o.digest, partial, offset); !e.ok()) return e;
  if (offset == o.size) return Move(partial, o.path);
  auto fd = offset == 0 ? OpenNew(partial) : OpenAppend(partial);
  if (!fd.ok()) return fd.error();
  Error err = Fetch(ctx, o, *fd, offset, bucket);
  struct stat st {};
  bool sized = fstat(*fd, &st) == 0;
  close(*fd);
  if (!err.ok()) return err;
  if (!sized || st.st_size != o.size) return Error("download not completed");
  return Move(partial, o.path);
}

Error PlainAttempt(const Context& ctx, const DownloadOptions& o, TokenBucket* bucket) {
  if (o.digest) o.digest->Reset();
  auto fd = OpenNew(o.path);
  if (!fd.ok()) return fd.error();
  Error err = Fetch(ctx, o, *fd, -1, bucket);
  close(*fd);
  if (!err.ok()) (void)unlink(o.path.c_str());  // nothing half-written stays behind; a failed removal leaves a file the next attempt replaces
  return err;
}

}  // namespace

Error DownloadFile(const Context& ctx, const DownloadOptions& o) {
  if (!IsHttps(o.url) && !(o.allow_plain_http && IsHttp(o.url)))
    return Error("unsupported protocol scheme in \"" + o.url + "\"");
  if (o.rate < 0) return Error("invalid bytesPerSec");
  std::optional<TokenBucket> bucket;
  if (o.rate > 0) bucket.emplace(*o.clock, static_cast<double>(o.rate), o.rate);
  TokenBucket* b = bucket ? &*bucket : nullptr;
  if (o.size > 0 && o.log) o.log("support partial download");
  Error err;
  for (int i = 0; i <= o.retries; ++i) {
    if (o.size > 0) {
      err = PartialAttempt(ctx, o, b);
    } else {
      if (o.log) o.log("not support partial download");
      err = PlainAttempt(ctx, o, b);
    }
    if (err.ok()) return err;
    if (o.log) o.log("download attempt " + std::to_string(i + 1) + " failed: " + err.Text());
    // Cancelled, or past the cap: another attempt ends the same way.
    if (ctx.Cancelled() || err.Code() == EFBIG) break;
  }
  return err;
}

Error MakePrivateDir(const std::string& dir, mode_t mode) {
  std::error_code ec;
  std::filesystem::path p(dir);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return PathError("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error("not a directory: " + dir);
  if (st.st_uid != geteuid()) return Error("folder owned by another user: " + dir);
  if ((st.st_mode & 07777) != mode && chmod(dir.c_str(), mode) != 0) return PathError("chmod", dir, errno);
  return Error();
}

}  // namespace qv::appmng
