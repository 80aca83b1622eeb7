// One download over HTTP or HTTPS with libcurl: peer and host verified, no
// redirects, a connect time-out, a stall guard and a cap on the body's size
// but no overall time limit. The body goes to "<target>.part" and becomes the
// target only on status 200 within the cap; anything else is removed, so the
// target never holds a partial file, an error page or more than was allowed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "anti_virus/status.h"

namespace anti_virus {

struct DownloadLimits {
  std::chrono::seconds connect_timeout{30};
  // The transfer fails when less than one byte arrives for this long.
  std::chrono::seconds stall_timeout{60};
  std::string ca_file;  // extra trusted authorities; empty: the system's
};

// From the service's settings.
DownloadLimits CurrentDownloadLimits();

class LameDownloader {
 public:
  explicit LameDownloader(DownloadLimits limits = CurrentDownloadLimits());
  ~LameDownloader();
  LameDownloader(const LameDownloader&) = delete;
  LameDownloader& operator=(const LameDownloader&) = delete;

  // An empty path means "virlib.tmp" in the working folder. A body longer
  // than max_bytes ends the transfer and fails the download.
  Status DownloadFile(const std::string& url, const std::string& path, uint64_t max_bytes = UINT64_MAX);

  // Where the body goes: the open file, the bytes written and the cap.
  struct Sink {
    FILE* file = nullptr;
    uint64_t written = 0;
    uint64_t max_bytes = UINT64_MAX;
    bool over = false;
  };
  static size_t WriteDataCallback(void* data, size_t size, size_t nmemb, void* sink);

 private:
  void* curl_;
  DownloadLimits limits_;
};

}  // namespace anti_virus
