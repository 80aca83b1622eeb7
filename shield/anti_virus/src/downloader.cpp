/*
 * Runs downloads on one libcurl easy handle that lives as long as its object, with the options set
 * again for each download. While curl_easy_perform runs, libcurl passes the body to
 * WriteDataCallback, which shares a Sink on DownloadFile's stack and notes there when the cap is
 * hit. Once the part file is open, failures leave through one clean-up lambda, and the rename
 * comes last. An object must not run two downloads at the same time, since a libcurl handle serves
 * one thread at a time.
 */
#include "anti_virus/downloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <cerrno>
#include <cstdio>

#include "qs_config/settings.h"

namespace anti_virus {
namespace {

std::string Msg(const char* format, const std::string& arg) { return (boost::format(format) % arg).str(); }

// The local static runs the initialisation once, even when several threads create their first
// downloader together; curl_global_init is not thread-safe in every libcurl.
void GlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;  // a failure shows up as a failed easy handle
}

}  // namespace

// Read when a downloader is constructed: a later change of the settings reaches only downloaders
// made after it.
DownloadLimits CurrentDownloadLimits() {
  auto s = qs_config::CurrentSettings();
  DownloadLimits l;
  l.connect_timeout = std::chrono::seconds(s.vdb_connect_timeout_sec);
  l.stall_timeout = std::chrono::seconds(s.vdb_stall_timeout_sec);
  l.ca_file = s.vdb_ca_file;
  return l;
}

LameDownloader::LameDownloader(DownloadLimits limits) : limits_(std::move(limits)) {
  GlobalInit();
  curl_ = curl_easy_init();
}

LameDownloader::~LameDownloader() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

size_t LameDownloader::WriteDataCallback(void* data, size_t size, size_t nmemb, void* sink_ptr) {
  auto* sink = static_cast<Sink*>(sink_ptr);
  const uint64_t n = static_cast<uint64_t>(size) * nmemb;
  // written never exceeds max_bytes, so the subtraction cannot wrap, whereas written + n could.
  // With a cap of 100 and 90 written, a chunk of 10 still fits; one of 11 is refused whole.
  if (n > sink->max_bytes - sink->written) {
    sink->over = true;
    return 0;  // anything short of n ends the transfer
  }
  size_t done = std::fwrite(data, 1, n, sink->file);
  sink->written += done;
  return done;
}

Status LameDownloader::DownloadFile(const std::string& url, const std::string& path, uint64_t max_bytes) {
  auto* curl = static_cast<CURL*>(curl_);
  if (!curl) return Status::Fail(Status::kFailed, "failed to create curl handle");
  const std::string target = path.empty() ? "virlib.tmp" : path;
  const std::string part = target + ".part";
  CURLcode rc;
  if ((rc = curl_easy_setopt(curl, CURLOPT_URL, url.c_str())) != CURLE_OK) {
    return Status::Fail(Status::kFailed, Msg("failed to set CURLOPT_URL option, error: %1%", curl_easy_strerror(rc)));
  }
  if ((rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L)) != CURLE_OK) {
    return Status::Fail(Status::kFailed, Msg("failed to set CURLOPT_SSL_VERIFYPEER option, error: %1%", curl_easy_strerror(rc)));
  }
  if ((rc = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L)) != CURLE_OK) {
    return Status::Fail(Status::kFailed, Msg("failed to set CURLOPT_SSL_VERIFYHOST option, error: %1%", curl_easy_strerror(rc)));
  }
  if ((rc = curl_easy_setopt(curl, CURLOPT_TIMEOUT, 0L)) != CURLE_OK) {
    return Status::Fail(Status::kFailed, Msg("failed to set CURLOPT_TIMEOUT option, error: %1%", curl_easy_strerror(rc)));
  }
  // A server that stops answering cannot hold Enable and Disable for ever.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.stall_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!limits_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, limits_.ca_file.c_str());

  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (!file) {
    if (fd >= 0) ::close(fd);
    return Status::Fail(Status::kFailed, "failed to open download target file");
  }
  // file is captured by reference: once it is set to null below, this only removes the part file
  // and does not close the stream again.
  auto drop = [&](Status st) {
    if (file) std::fclose(file);
    ::unlink(part.c_str());
    return st;
  };
  // A declared length over the cap fails before the body; one that lies or
  // is absent meets the count in the write callback.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(max_bytes < static_cast<uint64_t>(INT64_MAX) ? max_bytes : 0));
  // The handle keeps this pointer after the return, but the next download replaces it before any
  // transfer.
  Sink sink{file, 0, max_bytes, false};
  if ((rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink)) != CURLE_OK) {
    return drop(Status::Fail(Status::kFailed, Msg("failed to set CURLOPT_WRITEDATA option, error: %1%", curl_easy_strerror(rc))));
  }
  if ((rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &LameDownloader::WriteDataCallback)) != CURLE_OK) {
    return drop(
        Status::Fail(Status::kFailed, Msg("failed to set CURLOPT_WRITEFUNCTION option, error: %1%", curl_easy_strerror(rc))));
  }
  rc = curl_easy_perform(curl);
  // Tested before the general error: a refusal by the callback reaches rc only as a write error,
  // which would hide the reason.
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) {
    return drop(Status::Fail(Status::kFailed, Msg("download refused: larger than %1% bytes", std::to_string(max_bytes))));
  }
  if (rc != CURLE_OK) {
    return drop(Status::Fail(Status::kFailed, Msg("failed to perform lame download request, error: %1%", curl_easy_strerror(rc))));
  }
  long code = 0;
  if ((rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code)) != CURLE_OK) {
    return drop(Status::Fail(Status::kFailed, Msg("failed to get http response status code, error: %1%", curl_easy_strerror(rc))));
  }
  // Redirects are not followed, so a 301 or 302 ends here too, as does any other 2xx.
  if (code != 200) {
    return drop(Status::Fail(Status::kFailed, Msg("invalid http response code: %1% from LameDownloader", std::to_string(code))));
  }
  FILE* f = file;
  file = nullptr;
  // Buffered data goes to the kernel, then to the disk, before the rename; otherwise a crash could
  // leave the target's name on incomplete data.
  if (std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0 || std::fclose(f) != 0) {
    return drop(Status::Fail(Status::kFailed, "failed to write download target file"));
  }
  // Both names are in the same folder, so this replaces an existing target in one step: readers
  // see the old file or the new one.
  if (::rename(part.c_str(), target.c_str()) != 0) return drop(Status::Fail(Status::kFailed, "failed to open download target file"));
  return Status::Ok();
}

}  // namespace anti_virus
