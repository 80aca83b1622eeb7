#include "qv/appmng/user_install.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "qv/appmng/dmg_mounts.h"
#include "qv/appmng/downloader.h"
#include "qv/appmng/package_check.h"
#include "qv/appmng/tool_runner.h"
#include "qv/defer.h"
#include "qv/process/process.h"
#include "qv/process/tools.h"
#include "qv/safe_open.h"
#include "qv/service/logger.h"

namespace qv::appmng {

const Error ErrInstallTimeout("install timeout");
const Error ErrInstallResultUnknown("install result unknown");
const Error ErrInstallTaskNotExist("install task not exist");

namespace {

// How long the last detach of an image may take once the service stops.
constexpr std::chrono::milliseconds kDetachWhenStopping{3000};

namespace fs = std::filesystem;

constexpr char kUnsupported[] = "Unsupported software installation package format";
constexpr char kFailedToInstall[] = "failed to install app";

Error Wrapped(const char* message, const Error& cause) { return Error((cause.ok() ? "" : cause.Text()) + ": " + message); }

std::string Extension(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') + 1);
  size_t dot = base.find_last_of('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

Result<uid_t> LookupUid(const std::string& user) {
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return Error("unknown user " + user);
  return found->pw_uid;
}

std::string RandomName() {
  std::random_device rd;
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) s.push_back(digits[rd() & 15]);
  return s;
}

Error CopyFd(int from, int to) {
  if (lseek(from, 0, SEEK_SET) < 0) return ErrnoError("seek package", errno);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read package", errno);
    if (n == 0) return Error();
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(to, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return ErrnoError("write package copy", errno);
      off += w;
    }
  }
}

// Whether the verdict of "pkgutil --check-signature" says signed and trusted.
bool TrustedSignature(const std::string& out) {
  bool signed_by = false;
  size_t start = 0;
  while (start <= out.size()) {
    size_t end = out.find('\n', start);
    std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = line.find("Status: signed by");
    if (at != std::string::npos) {
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.find("untrusted") != std::string::npos) return false;
      signed_by = true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return signed_by;
}

// A context that ends with either of two.
struct Joined {
  Context ctx;
  Context other;
  uint64_t id = 0;
  Joined(const Context& a, const Context& b) : ctx(a.Child()), other(b) {
    Context c = ctx;
    id = b.OnCancel([c] { c.Cancel(); });
  }
  ~Joined() { other.RemoveCallback(id); }
};

Result<std::vector<MountInfo>> CheckDmgMountPoint(const std::string& image, std::chrono::milliseconds limit,
                                                  size_t max_output, const Context& ctx) {
  ToolRun run = RunTool(ctx, "/usr/bin/hdiutil", {"info", "-plist"}, limit, max_output);
  if (!run.error.ok()) return run.error;
  auto list = ParseMountList(run.out);
  if (!list.ok()) return list.error();
  return MountsOf(*list, image);
}

bool SameFile(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (lstat(a.c_str(), &sa) != 0 || lstat(b.c_str(), &sb) != 0) return false;
  if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) return false;
  if (S_ISDIR(sa.st_mode)) return true;
  if (S_ISLNK(sa.st_mode)) {
    std::error_code e1, e2;
    return fs::read_symlink(a, e1) == fs::read_symlink(b, e2) && !e1 && !e2;
  }
  if (!S_ISREG(sa.st_mode) || sa.st_size != sb.st_size) return false;
  auto ma = FileMd5(a), mb = FileMd5(b);
  return ma.ok() && mb.ok() && *ma == *mb;
}

}  // namespace

bool BundleCopyComplete(const std::string& image_app, const std::string& installed_app, const Context& ctx) {
  auto pa = FileMd5(image_app + "/Contents/Info.plist");
  auto pb = FileMd5(installed_app + "/Contents/Info.plist");
  if (!pa.ok() || !pb.ok() || *pa != *pb) return false;
  std::error_code ec;
  fs::recursive_directory_iterator it(image_app, fs::directory_options::none, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec || ctx.Cancelled()) return false;
    fs::path rel = fs::relative(it->path(), image_app, ec);
    if (ec || !SameFile(it->path(), fs::path(installed_app) / rel)) return false;
  }
  return !ec;
}

std::optional<std::string> BundleCopyView(const std::string& image_app, const std::string& installed_app) {
  std::string view;
  std::error_code ec;
  fs::recursive_directory_iterator it(image_app, fs::directory_options::none, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    fs::path rel = fs::relative(it->path(), image_app, ec);
    struct stat si {}, sc {};
    if (ec || lstat(it->path().c_str(), &si) != 0 || lstat((fs::path(installed_app) / rel).c_str(), &sc) != 0)
      return std::nullopt;
    if ((si.st_mode & S_IFMT) != (sc.st_mode & S_IFMT) || (S_ISREG(si.st_mode) && si.st_size != sc.st_size))
      return std::nullopt;
    view += rel.string() + '\0' + std::to_string(sc.st_size) + '\0' + std::to_string(sc.st_mtim.tv_sec) + '.' +
            std::to_string(sc.st_mtim.tv_nsec) + '\n';
  }
  return view;
}

int64_t InstalledTS(const std::string& path) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &sx) != 0) return 0;
  if ((sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec != 0) return sx.stx_btime.tv_sec;
  return sx.stx_ctime.tv_sec;
}

UserInstaller::UserInstaller(UserInstallOptions o) : o_(std::move(o)), tasks_(*o_.clock), stop_(Context::Background()) {}

UserInstaller::~UserInstaller() {
  stop_.Cancel();
  workers_.Close();
}

Error UserInstaller::DoInstall(const std::string& path, const std::string& key, const InstallAppParams&,
                               const Context& srv) {
  struct stat st {};
  if (path.empty() || lstat(path.c_str(), &st) != 0) return Error("package not exist");
  std::string ext = Extension(path);
  if (ext != ".dmg" && ext != ".pkg") return Error("unsupported install package type: " + ext);
  // Only a plain file by its own name: no link on the way, no ".." steps.
  char real[PATH_MAX];
  if (path.front() != '/' || !realpath(path.c_str(), real) || path != real)
    return Error("package refused: not an absolute path free of links");
  // Opened once without blocking (a FIFO would pin this thread), its type
  // checked on the descriptor, which is the only handle used from here on.
  auto opened = OpenRegularFile(path, PathLinks::kNone, &st);
  if (!opened.ok()) {
    if (opened.error().Code() == EINVAL) return Error("package refused: not a regular file");
    return Error("package refused: " + opened.error().Text());
  }
  auto owned = std::make_shared<process::Fd>(opened->Release());
  bool owner_ok = st.st_uid == 0;
  if (!owner_ok && o_.console_user) {
    auto user = o_.console_user();
    auto uid = user.ok() ? (o_.user_id ? o_.user_id(*user) : LookupUid(*user)) : Result<uid_t>(user.error());
    owner_ok = uid.ok() && *uid == st.st_uid;
  }
  if (!owner_ok) return Error("package refused: owned by neither root nor the console user");
  if (Error e = tasks_.Claim(key); !e.ok()) return e;
  Context stop = stop_;
  bool started = workers_.Go("user-install", [this, owned, path, ext, key, srv] {
    QVLOG("Start installing: {}\n", path);
    auto copy = StageCopy(owned->Get(), ext);
    Error err;
    if (!copy.ok()) {
      err = copy.error();
    } else {
      Defer drop([&copy] { (void)unlink(copy->c_str()); });  // the copy is ours; a failed removal is retried by nothing and harmless
      err = ext == ".dmg" ? InstallDmg(*copy, path) : InstallPkg(*copy, srv);
    }
    int status = kInstallSuccess;
    if (!err.ok()) {
      QVLOG("install err: {}\n", err.Text());
      status = err.Is(ErrInstallResultUnknown) ? kInstallUnknown : kInstallFailed;
    }
    tasks_.Finish(key, status);
  });
  if (!started) {
    tasks_.Finish(key, kInstallFailed);
    return Error("cannot start the install");
  }
  return Error();
}

Result<std::string> UserInstaller::StageCopy(int from, const std::string& ext) {
  // The signature check runs as the console user, who must read the copy:
  // the folder only lets a known name be opened, and only root writes.
  if (Error e = MakePrivateDir(o_.staging_dir, 0711); !e.ok()) return e;
  std::string copy = o_.staging_dir + "/" + RandomName() + ext;
  int to = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (to < 0) return PathError("open", copy, errno);
  Error err = CopyFd(from, to);
  if (close(to) != 0 && err.ok()) err = ErrnoError("close package copy", errno);
  if (!err.ok()) {
    (void)unlink(copy.c_str());  // a half copy is worth nothing
    return err;
  }
  return copy;
}

Error UserInstaller::InstallPkg(const std::string& copy, const Context& srv) {
  auto user = o_.console_user ? o_.console_user() : Result<std::string>(Error("no console user"));
  if (!user.ok()) return user.error();
  if (user->empty() || user->front() == '-') return Error("invalid user name " + *user);
  ToolRun check = RunTool(stop_, "/usr/bin/sudo",
                          {"-u", *user, process::ResolveProgram("/usr/sbin/pkgutil"), "--check-signature", copy},
                          o_.tool_timeout, o_.tool_output_limit);
  QVLOG("check package signature result, out: {}, err: {}\n", check.out, check.error.Text());
  // A package that is not signed by a trusted certificate is not run as root.
  if (!check.error.ok() || !TrustedSignature(check.out))
    return Wrapped(kFailedToInstall, Error("package signature not trusted: " + check.error.Text()));
  int fd = open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Error e = PathError("open", copy, errno);
    QVLOG("open package file err: {}\n", e.Text());
    return e;
  }
  char head[4] = {};
  ssize_t n = read(fd, head, sizeof head);
  close(fd);
  if (Error e = EXARValidation(std::string(head, n > 0 ? static_cast<size_t>(n) : 0)); !e.ok())
    return Wrapped(kUnsupported, e);
  Joined both(srv, stop_);
  ToolRun run = InstallEXAR(both.ctx, copy, o_.soc ? o_.soc() : "", o_.install_timeout, o_.tool_output_limit);
  if (!run.error.ok()) {
    QVLOG("install {} stdout: {}, stderr: {}, err: {}\n", copy, run.out, run.err, run.error.Text());
    return Wrapped(kFailedToInstall, run.error);
  }
  return Error();
}

Error UserInstaller::InstallDmg(const std::string& copy, const std::string& original) {
  auto user = o_.console_user ? o_.console_user() : Result<std::string>(Error("no console user"));
  if (!user.ok()) return user.error();
  if (user->empty() || user->front() == '-') return Error("invalid user name " + *user);
  ToolRun info = RunTool(stop_, "/usr/bin/sudo",
                         {"-u", *user, process::ResolveProgram("/usr/bin/hdiutil"), "imageinfo", copy}, o_.tool_timeout, o_.tool_output_limit);
  if (!info.error.ok()) {
    QVLOG("validate dmg failed, out: {}, err: {}\n", info.out, info.error.Text());
    return Wrapped(kUnsupported, info.error);
  }
  for (const std::string& image : {original, copy}) {
    auto mounts = CheckDmgMountPoint(image, o_.tool_timeout, o_.tool_output_limit, stop_);
    for (const MountInfo& m : mounts.ok() ? *mounts : std::vector<MountInfo>{}) {
      ToolRun d =
          RunTool(stop_, "/usr/bin/hdiutil", {"detach", "-force", m.dev_entry}, o_.tool_timeout, o_.tool_output_limit);
      if (!d.error.ok()) {
        QVLOG("detach failed, out:{}, mounted:{} {}, err:{}", d.out, m.dev_entry, m.mount_point, d.error.Text());
        return Wrapped(kFailedToInstall, d.error);
      }
    }
  }
  int major = o_.os_major ? o_.os_major() : 0;
  ToolRun mount = major > 11
                      ? RunTool(stop_, "/usr/bin/hdiutil", {"attach", copy, "-autoopen"}, o_.tool_timeout, o_.tool_output_limit)
                      : RunTool(stop_, "/System/Library/CoreServices/DiskImageMounter.app/Contents/MacOS/DiskImageMounter",
                                {copy}, o_.tool_timeout, o_.tool_output_limit);
  if (!mount.error.ok()) {
    QVLOG("mount dmg failed, out:{}, err:{}\n", mount.out, mount.error.Text());
    return Wrapped(kFailedToInstall, mount.error);
  }
  Clock& clock = *o_.clock;
  const Clock::MonoTime deadline = clock.Mono() + o_.dmg_timeout;
  MountInfo mounted;
  Error result;
  // The installed bundle as it stood when it was last hashed: a copy is
  // hashed whole only when it looks complete and has changed since.
  std::optional<std::string> hashed;
  for (bool first = true;; first = false) {
    if (clock.Mono() >= deadline) {
      result = ErrInstallTimeout;
      break;
    }
    auto mounts = CheckDmgMountPoint(copy, o_.tool_timeout, o_.tool_output_limit, stop_);
    if (!mounts.ok() || mounts->empty()) {
      result = Error("check dmg mount err: " + (mounts.ok() ? std::string("<nil>") : mounts.error().Text()));
      break;
    }
    if (first) mounted = mounts->front();
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(mounted.mount_point, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    if (ec) {
      QVLOG("read mount dir {} err: {}", mounted.mount_point, ec.message());
      result = Wrapped(kFailedToInstall, Error(ec.message()));
      break;
    }
    std::sort(entries.begin(), entries.end());
    fs::path app;
    bool link = false;
    for (const fs::path& p : entries) {
      std::error_code e;
      auto st = fs::symlink_status(p, e);
      if (fs::is_directory(st) && p.filename().string().size() > 4 && p.extension() == ".app") app = p;
      else if (fs::is_symlink(st) && fs::read_symlink(p, e) == "/Applications") link = true;
    }
    if (!link || app.empty()) {
      result = ErrInstallResultUnknown;
      break;
    }
    const std::string installed = o_.applications_dir + "/" + app.filename().string();
    auto view = BundleCopyView(app.string(), installed);
    if (view && view != hashed) {
      hashed = view;
      if (BundleCopyComplete(app.string(), installed, stop_)) break;
    }
    if (clock.Sleep(o_.dmg_poll, stop_)) {
      result = Error("install cancelled");
      break;
    }
  }
  // The image goes whatever the outcome: a wait that timed out or could not
  // tell must not leave it mounted; a stopping service (logout) gives the
  // detach a short while only.
  if (!mounted.dev_entry.empty()) {
    const auto limit = stop_.Cancelled() ? std::min(o_.tool_timeout, kDetachWhenStopping) : o_.tool_timeout;
    ToolRun d = RunTool(Context::Background(), "/usr/bin/hdiutil", {"detach", "-force", mounted.dev_entry}, limit,
                          o_.tool_output_limit);
    if (!d.error.ok()) QVLOG("detach {} err: {}\n", mounted.dev_entry, d.error.Text());
  }
  return result;
}

Result<int> UserInstaller::GetInstallTaskInfo(const std::string& key, const CheckInstallParam& param) {
  auto text = tasks_.Get(key);
  if (!text) {
    QVLOG("packageKey {} not exist\n", key);
    return ErrInstallTaskNotExist;
  }
  auto info = UnmarshalInstallStatus(*text);
  QVLOG("GetInstallTaskInfo status: {}_{}, err: {}\n", info.ok() ? info->Status : 0, info.ok() ? info->UpdatedAt : 0,
        info.ok() ? "<nil>" : info.error().Text());
  if (!info.ok()) return static_cast<int>(kInstallUnknown);
  if (info->Status != kInstallSuccess) return info->Status;
  if (param.EnableInstallCheck && !param.BundleID.empty()) {
    Error e = o_.check_installed ? o_.check_installed(param.BundleID) : Error("check install failed");
    if (e.ok()) return static_cast<int>(kInstallSuccess);
    QVLOG("check installed failed, bundleID: {}\n", param.BundleID);
    return static_cast<int>(kInstallFailed);
  }
  return static_cast<int>(kInstallUnknown);
}

void UserInstaller::DeleteInstallTask(const std::string& key) { tasks_.Delete(key); }

void UserInstaller::CleanExpiredInstallTask() {
  for (const std::string& key : tasks_.CleanExpired(std::chrono::hours(1)))
    QVLOG("Delete expired install task, key: {}\n", key);
}

}  // namespace qv::appmng
