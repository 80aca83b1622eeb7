// A package pushed by the management server ("software_push"): checked for
// this device, downloaded into the service's private folder, checked
// (signature when the company's software key is on, MD5 digest, flat-package
// format) in one pass over the file, installed with the system installer,
// optionally confirmed by bundle identifier, and answered with a push reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "qv/appmng/appmng.h"
#include "qv/appmng/downloader.h"
#include "qv/appmng/package_check.h"
#include "qv/appmng/push_message.h"
#include "qv/clock.h"
#include "qv/config/config.h"
#include "qv/context.h"
#include "qv/error.h"
#include "qv/process/process.h"
#include "qv/mutex.h"
#include "qv/net/tls_check.h"

namespace qv::appmng {

struct PushOptions {
  Clock* clock = &RealClock();  // the rate limit's clock
  // Where packages are downloaded; made private (0700) before each download.
  std::string download_dir;
  std::function<std::string()> device_id;
  std::function<config::CompanyInfo()> company;
  // Posts the push reply to the management server.
  std::function<Error(const InstallationResultData&)> report;
  // The installed test by bundle identifier; empty: every check fails.
  std::function<Error(const std::string& bundle_id)> check_installed;
  std::function<std::string()> soc;  // the processor text (installer through arch on Apple silicon)
  bool allow_plain_http = false;     // tests only
  std::function<net::ServerCheck()> server_check;  // empty: the management host's
  std::chrono::milliseconds attempt_timeout{300000};
  int64_t max_unsized_download = kMaxUnsizedDownload;  // a push without a size stops there
  int retries = 5;
  std::chrono::milliseconds install_timeout{300000};
  size_t tool_output_limit = process::kDefaultMaxOutput;  // bytes kept of each stream of the installer
};

// The error of a push that was refused before any reply.

class PushInstaller {
 public:
  explicit PushInstaller(PushOptions o);

  // `srv` is the running service's context (downloads and the installer end
  // with it); `running` whether the service runs. Pushes run one at a time.
  // The error's code is the reply code.
  Error InstallAppSilently(const std::string& data, const Context& srv, bool running);

 private:
  Error Run(const InstallationPushMessage& m, const Context& srv, int& code) QV_REQUIRES(silently_);
  Error CheckAndInstall(const InstallationPushMessage& m, const std::string& path, const PackageDigests& digests,
                        const Context& srv, int& code) QV_REQUIRES(silently_);
  void Reply(const InstallationPushMessage& m, int code);

  const PushOptions o_;
  Mutex silently_;  // held from the validation to the reply of one push; taken before nothing else
};

}  // namespace qv::appmng
