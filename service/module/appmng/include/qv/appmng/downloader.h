// Downloads of pushed packages over libcurl: resumable with "Range" when the
// size is known, a time limit per attempt, a fixed number of attempts, an
// optional rate limit (our token bucket), and an end as soon as the caller's
// context is cancelled.
//
// Files are made only inside a folder the caller owns (MakePrivateDir): the
// partial file "<path>.download" and the package "<path>" are opened with
// O_NOFOLLOW, a new one with O_EXCL, so nothing planted there is written
// through. A resumed download whose partial file is longer than the size, or
// whose server answers a range request with the whole body (200), starts
// again from zero; a failed download from zero leaves no file behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "qv/appmng/package_check.h"
#include "qv/clock.h"
#include "qv/context.h"
#include "qv/error.h"
#include "qv/net/tls_check.h"

namespace qv::appmng {

// The default cap of a download whose size is not known: 4 GiB.
inline constexpr int64_t kMaxUnsizedDownload = int64_t{4} << 30;

struct DownloadOptions {
  std::string url;
  std::string path;  // where the package ends up
  int64_t size = 0;  // 0: unknown, no resume
  // Where a download of unknown size stops with an error: a server that
  // announces nothing must not fill the disk.
  int64_t max_unsized = kMaxUnsizedDownload;
  int64_t rate = 0;  // bytes a second; 0: no limit
  std::chrono::milliseconds attempt_timeout{300000};
  int retries = 5;  // attempts = retries + 1, with no pause between them
  // Plain http is taken only when set (tests); otherwise https only.
  bool allow_plain_http = false;
  // The server's certificate check; empty: the management host's.
  std::function<net::ServerCheck()> server_check;
  Clock* clock = &RealClock();  // the rate limit's clock
  std::function<void(const std::string&)> log;  // may be empty
  // When set, fed every byte of the finished file in order (the bytes of a
  // partial file first), so that the digests come with the download.
  StreamDigest* digest = nullptr;
};

Error DownloadFile(const Context& ctx, const DownloadOptions& o);

// Makes `dir` (and its parents) when missing and leaves it a directory of
// the effective user with `mode` (0700; 0711 lets other accounts open a file
// they know the name of, never list, add or change one); refuses a symbolic
// link, another owner's directory or a non-directory.
Error MakePrivateDir(const std::string& dir, mode_t mode = 0700);

}  // namespace qv::appmng
