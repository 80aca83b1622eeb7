// The feedback upload with its log archive.
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool InGroupOf(uid_t uid, gid_t gid) {
  passwd* pw = ::getpwuid(uid);
  if (!pw) return false;
  int n = 64;
  std::vector<gid_t> groups(n);
  if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) {
    groups.resize(n);
    if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n) < 0) return false;
  }
  groups.resize(n);
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Whether the account may read the path (and list it, for a folder) by its
// permission bits; root may read everything.
bool AccountMayRead(uid_t uid, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (uid == 0) return true;
  mode_t need_r, need_x;
  if (st.st_uid == uid) {
    need_r = S_IRUSR;
    need_x = S_IXUSR;
  } else if (InGroupOf(uid, st.st_gid)) {
    need_r = S_IRGRP;
    need_x = S_IXGRP;
  } else {
    need_r = S_IROTH;
    need_x = S_IXOTH;
  }
  if (!(st.st_mode & need_r)) return false;
  return !S_ISDIR(st.st_mode) || (st.st_mode & need_x);
}

bool Inside(const std::string& path, const std::string& folder) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(path, ec);
  auto f = std::filesystem::weakly_canonical(folder, ec);
  auto rel = p.lexically_relative(f);
  return !rel.empty() && *rel.begin() != "..";
}

std::vector<std::string> ArchiveItems(const Feedback& f) {
  std::vector<std::string> items;
  for (const std::string& p : f.paths) {
    if (p.empty()) continue;
    bool own = false;
    for (const std::string& folder : OwnLogFolders()) own = own || Inside(p, folder);
    if (!own && !(f.caller && AccountMayRead(*f.caller, p))) {
      QVLOGLN("feedback: skipped path the caller may not read:", p);
      continue;
    }
    if (::access(p.c_str(), R_OK) != 0) {
      QVLOGLN("feedback: skipped path that cannot be opened:", p);
      continue;
    }
    items.push_back(p);
  }
  return items;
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
  if (Error e = helper::Compress(ArchiveItems(f), archive); !e.ok()) {
    QVLOGLN("compress log error:", e);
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
