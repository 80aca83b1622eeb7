// Installs the user starts from the desktop client: a ".pkg" installer
// package or a ".dmg" disk image named by an absolute path. The package is
// accepted only as a regular file (no symbolic link on the way) owned by root
// or the console user; it is copied into the service's private folder and
// that copy is what is checked and installed. Each install runs on a thread
// of its own and leaves its outcome in the task records.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qv/appmng/install_tasks.h"
#include "qv/clock.h"
#include "qv/context.h"
#include "qv/error.h"
#include "qv/process/process.h"
#include "qv/task_group.h"

namespace qv::appmng {

struct InstallCmd {
  std::string Arg;
  int32_t Index = 0;
};
struct InstallAppParams {
  std::string BundleID, Publisher, SoftwareName, Version;
  InstallCmd SilentInstallArg, InstallDirArg;
  std::string InstallDir;
};
struct CheckInstallParam {
  std::string BundleID, Publisher, SoftwareName, Version;
  bool EnableInstallCheck = false;
};

extern const Error ErrInstallTimeout;        // "install timeout"
extern const Error ErrInstallResultUnknown;  // "install result unknown"
extern const Error ErrInstallTaskNotExist;   // "install task not exist"

struct UserInstallOptions {
  Clock* clock = &RealClock();
  // Private folder (made 0700) that holds the copies being installed.
  std::string staging_dir;
  // Where the user copies applications ("/Applications" under the system root).
  std::string applications_dir;
  std::function<Result<std::string>()> console_user;
  // The account's uid; empty: the system's account database.
  std::function<Result<uid_t>(const std::string& user)> user_id;
  std::function<Error(const std::string& bundle_id)> check_installed;
  std::function<int()> os_major;     // macOS major version, 0 when unknown
  std::function<std::string()> soc;  // processor text
  std::chrono::milliseconds dmg_timeout{300000};  // the user's time to copy the application
  std::chrono::milliseconds dmg_poll{2000};
  std::chrono::milliseconds install_timeout{300000};  // the installer's run
  std::chrono::milliseconds tool_timeout{60000};      // hdiutil and pkgutil runs
  size_t tool_output_limit = process::kDefaultMaxOutput;  // bytes kept of each stream of a tool run
};

class UserInstaller {
 public:
  explicit UserInstaller(UserInstallOptions o);
  // Cancels the running installs and waits for them.
  ~UserInstaller();
  UserInstaller(const UserInstaller&) = delete;
  UserInstaller& operator=(const UserInstaller&) = delete;

  // Checks the path and the key and starts the install; `srv` ends an
  // installer run (the service's context).
  Error DoInstall(const std::string& path, const std::string& key, const InstallAppParams& params,
                  const Context& srv);
  // The status, with ErrInstallTaskNotExist (status 3) for an unknown key.
  Result<int> GetInstallTaskInfo(const std::string& key, const CheckInstallParam& param);
  void DeleteInstallTask(const std::string& key);
  void CleanExpiredInstallTask();

  // The two procedures, on a checked copy; `original` is the path the user
  // gave (its mounts are detached too).
  Error InstallPkg(const std::string& copy, const Context& srv);
  Error InstallDmg(const std::string& copy, const std::string& original);

  InstallTasks& tasks() { return tasks_; }

 private:
  // Copies the checked file (by its descriptor) into the private folder.
  Result<std::string> StageCopy(int fd, const std::string& ext);

  const UserInstallOptions o_;
  InstallTasks tasks_;
  Context stop_;      // cancelled by the destructor: ends disk-image waits and installer runs
  TaskGroup workers_;  // one thread per running install; joined by the destructor
};

// The Info.plist digests are equal and every file of the image's bundle is
// in the installed one with the same size and MD5 (links: the same target).
// False once ctx is cancelled.
bool BundleCopyComplete(const std::string& image_app, const std::string& installed_app,
                        const Context& ctx = Context::Background());
// Without reading any file: when every entry of the image's bundle is in the
// installed one with the same type (files: the same size), a text naming the
// installed entries with their sizes and change times, which changes when
// the copy does; none while the copy plainly misses something.
std::optional<std::string> BundleCopyView(const std::string& image_app, const std::string& installed_app);

// Birth time of a path (statx), else its status-change time; 0 when it
// cannot be read.
int64_t InstalledTS(const std::string& path);

}  // namespace qv::appmng
