// The feedback upload with its log archive.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "qv/helper/base.h"
#include "qv/helper/compress.h"
#include "qv/net/api.h"
#include "qv/paths.h"
#include "qv/service/logger.h"

namespace qv::net {

namespace {

std::mutex g_feedback_mu;  // one upload at a time

// The service's own log folders are read with its own rights; any other
// path only as the caller, and with no caller not at all.
std::vector<helper::CompressItem> ArchiveItems(const Feedback& f) {
  std::vector<helper::CompressItem> items;
  const std::vector<std::string> own = OwnLogFolders();
  for (const std::string& p : f.paths) {
    if (p.empty()) continue;
    if (std::find(own.begin(), own.end(), p) != own.end()) {
      items.push_back({p, std::nullopt});
    } else if (f.caller) {
      items.push_back({p, *f.caller});
    } else {
      QVLOGLN("feedback: skipped path of an unknown caller:", p);
    }
  }
  return items;
}

// The archive in its place: the text of why it could not be made.
Error WriteCompressError(const std::string& archive, const Error& why) {
  (void)::unlink(archive.c_str());  // a half-written archive, if any; a missing one is fine
  int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return PathError("open", archive, errno);
  std::string text = "compress log error: " + why.Text();
  bool ok = ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  if (::close(fd) != 0 && ok) return PathError("write", archive, errno);
  return ok ? Error() : PathError("write", archive, err);
}

Error MakeArchive(const Feedback& f, const std::string& archive) {
  auto made = helper::Compress(ArchiveItems(f), archive, f.limits);
  if (made.ok()) {
    for (const std::string& s : made->skipped) QVLOGLN("feedback: skipped", s);
    return Error();
  }
  QVLOGLN("compress log error:", made.error());
  return WriteCompressError(archive, made.error());
}

}  // namespace

std::vector<std::string> OwnLogFolders() {
  return {helper::LogDir(), SystemPath("/usr/local/quorvane/logs")};
}

Reply SendFeedback(const Context& ctx, const Feedback& f) {
  std::lock_guard lock(g_feedback_mu);
  // A folder of its own for the archive, so that no two uploads (nor an
  // old leftover) ever share it; the file keeps the name the server knows.
  std::string tmpl = helper::GetCurrentPath() + "/feedback-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return Reply{std::nullopt, ErrnoError("compress log error: mkdtemp", errno)};
  std::string archive = tmpl + "/quorvane-log.zip";
  Reply out;
  if (Error e = MakeArchive(f, archive); !e.ok()) {
    out = Reply{std::nullopt, e.Wrap("compress log error")};
  } else {
    HttpClient c = CreateQuorVaneHttpClient();
    c.timeout = c.limits.feedback_request;
    nlohmann::json fields = {{"type", f.type}, {"success", f.success}};
    if (!f.user_text.empty()) fields["user_feedback_content"] = f.user_text;
    if (!f.info.empty()) fields["info"] = f.info;
    if (!f.diagnose.empty()) fields["diagnose"] = f.diagnose;
    if (!f.result.empty()) fields["result"] = f.result;
    out = Upload(ctx, c, "/api/feedback", archive, fields);
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);  // a failure to delete is not the caller's problem
  return out;
}

}  // namespace qv::net
