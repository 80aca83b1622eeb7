// One download over HTTP or HTTPS with libcurl: peer and host verified, no
// redirects, a connect time-out and a stall guard but no overall limit. The
// body goes to "<target>.part" and becomes the target only on status 200;
// anything else is removed, so the target never holds a partial file or an
// error page.
#pragma once

#include <chrono>
#include <cstddef>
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

  // An empty path means "virlib.tmp" in the working folder.
  Status DownloadFile(const std::string& url, const std::string& path);

  static size_t WriteDataCallback(void* data, size_t size, size_t nmemb, void* file);

 private:
  void* curl_;
  DownloadLimits limits_;
};

}  // namespace anti_virus
