#include "qv/helper/as_account.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace qv::helper {
namespace {

// The raw calls: glibc's setgroups changes every thread of the process, the
// system call only the caller; setfsuid and setfsgid are per thread anyway.
// Each returns the identity before the call; -1 asks without changing.
uid_t SetFsUid(uid_t uid) { return static_cast<uid_t>(::syscall(SYS_setfsuid, uid)); }
gid_t SetFsGid(gid_t gid) { return static_cast<gid_t>(::syscall(SYS_setfsgid, gid)); }
bool SetThreadGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

Result<std::vector<gid_t>> ThreadGroups() {
  int n = ::getgroups(0, nullptr);
  if (n < 0) return ErrnoError("getgroups", errno);
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = ::getgroups(n, groups.data());
  if (n < 0) return ErrnoError("getgroups", errno);
  groups.resize(static_cast<size_t>(n));
  return groups;
}

// Back to the service's own identity; the user first, which brings back the
// rights that changing groups needs.
Error Restore(const std::vector<gid_t>& groups) {
  SetFsUid(::geteuid());
  SetFsGid(::getegid());
  bool ok = SetThreadGroups(groups);
  if (SetFsUid(static_cast<uid_t>(-1)) != ::geteuid() || SetFsGid(static_cast<gid_t>(-1)) != ::getegid() || !ok)
    return Error("cannot switch back to the service's own file-system identity");
  return Error();
}

}  // namespace

Result<Account> LookupAccount(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return Error("unknown account " + std::to_string(uid));
  Account a{uid, pw.pw_gid, {}};
  int n = 64;
  a.groups.resize(static_cast<size_t>(n));
  if (::getgrouplist(pw.pw_name, pw.pw_gid, a.groups.data(), &n) < 0) {
    a.groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, a.groups.data(), &n) < 0)
      return Error("groups of account " + std::to_string(uid) + " unknown");
  }
  a.groups.resize(static_cast<size_t>(n));
  return a;
}

Error AsAccount(const Account& account, const std::function<void()>& fn) {
  if (::geteuid() != 0) {
    if (account.uid != ::geteuid())
      return Error("cannot open files as account " + std::to_string(account.uid) + ": the service is not root");
    fn();  // already that account
    return Error();
  }
  auto saved = ThreadGroups();
  if (!saved.ok()) return saved.error();
  // Groups and group first: changing them needs the rights that a
  // file-system user other than root no longer has.
  bool ok = SetThreadGroups(account.groups);
  SetFsGid(account.gid);
  SetFsUid(account.uid);
  ok = ok && SetFsGid(static_cast<gid_t>(-1)) == account.gid && SetFsUid(static_cast<uid_t>(-1)) == account.uid;
  if (!ok) {
    Error back = Restore(*saved);
    return Error("cannot take the file-system identity of account " + std::to_string(account.uid) +
                 (back.ok() ? "" : "; " + back.Text()));
  }
  fn();
  return Restore(*saved);
}

}  // namespace qv::helper
