#include "qv/appmng/push_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qv/appmng/downloader.h"
#include "qv/appmng/package_check.h"
#include "qv/appmng/tool_runner.h"
#include "qv/defer.h"
#include "qv/service/logger.h"

namespace qv::appmng {


PushInstaller::PushInstaller(PushOptions o) : o_(std::move(o)) {}

Error PushInstaller::InstallAppSilently(const std::string& data, const Context& srv, bool running) {
  auto m = DecodePushMessage(data);
  if (!m.ok()) return WrapPushError(kInvalidInstallationPushMessage, PushErrorText(kInvalidInstallationPushMessage), m.error());
  if (!running) return ErrNotRunning();
  MutexLock lock(silently_);
  int code = kPushSuccess;
  Error err = Run(*m, srv, code);
  Reply(*m, code);
  return err;
}

Error PushInstaller::Run(const InstallationPushMessage& m, const Context& srv, int& code) {
  auto fail = [&code](int c, const Error& cause) {
    code = c;
    return WrapPushError(c, PushErrorText(c), cause);
  };
  if (Error e = Validation(m, o_.device_id ? o_.device_id() : ""); !e.ok()) return fail(kInvalidInstallationPushMessage, e);
  QVLOG("{} start downloading\n", m.software_name);
  if (Error e = MakePrivateDir(o_.download_dir); !e.ok()) return fail(kDownloadApp, e);
  const std::string path = o_.download_dir + "/" + m.hash + ".pkg";
  DownloadOptions d;
  d.url = m.package_url;
  d.path = path;
  d.size = m.size;
  d.max_unsized = o_.max_unsized_download;
  d.rate = m.enable_speed_limit ? m.speed_limit : 0;
  d.attempt_timeout = o_.attempt_timeout;
  d.retries = o_.retries;
  d.allow_plain_http = o_.allow_plain_http;
  d.server_check = o_.server_check;
  d.clock = o_.clock;
  d.log = [](const std::string& line) { QVLOG("{}\n", line); };
  StreamDigest digest;
  d.digest = &digest;
  if (m.enable_speed_limit && m.speed_limit <= 0) return fail(kDownloadApp, Error("invalid bytesPerSec"));
  if (Error e = DownloadFile(srv, d); !e.ok()) return fail(kDownloadApp, e);
  Defer remove([&path] {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) QVLOG("remove {} err: {}\n", path, ErrnoText(errno));
  });
  return CheckAndInstall(m, path, digest.Finish(), srv, code);
}

Error PushInstaller::CheckAndInstall(const InstallationPushMessage& m, const std::string& path,
                                     const PackageDigests& digests, const Context& srv, int& code) {
  auto fail = [&code](int c, const Error& cause) {
    code = c;
    return WrapPushError(c, PushErrorText(c), cause);
  };
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(kDownloadApp, PathError("open", path, errno));
  Defer close_fd([fd] { close(fd); });
  struct stat before {};
  if (fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) return fail(kDownloadApp, Error("package is not a regular file"));
  // The digests came with the download; the file in our folder must be
  // exactly the bytes they were taken over.
  if (static_cast<uint64_t>(before.st_size) != digests.size)
    return fail(kDownloadApp, Error("package size differs from the bytes received"));
  config::CompanyInfo company = o_.company ? o_.company() : config::CompanyInfo{};
  QVLOG("Company Info: code={} name={} enable_public_key={}\n", company.Code, company.Name, company.EnablePublicKey);
  if (company.EnablePublicKey) {
    Error e = VerifyFileSign(m.signature, company.PublicKey, digests.sha256);
    QVLOG("check software sign: {}, verify: {}\n", m.signature, e.ok());
    if (!e.ok()) return fail(kIncorrectAppSign, e);
  }
  if (Error e = CheckFileMd5(digests.md5_hex, m.hash); !e.ok()) return fail(kIncorrectAppHash, e);
  if (Error e = EXARValidation(digests.head); !e.ok()) return fail(kNotSupportedInstallationFile, e);
  // The installer must get the file that was checked: the folder is ours
  // alone, and the name must still lead to the same file.
  struct stat now {};
  if (lstat(path.c_str(), &now) != 0 || now.st_dev != before.st_dev || now.st_ino != before.st_ino ||
      now.st_size != before.st_size || now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
    return fail(kAppInstallation, Error("package changed after its check"));
  QVLOG("{} start installing\n", m.software_name);
  ToolRun run = InstallEXAR(srv, path, o_.soc ? o_.soc() : "", o_.install_timeout, o_.tool_output_limit);
  if (!run.error.ok()) {
    QVLOG("install {} stdout: {}, stderr: {}, err: {}\n", path, run.out, run.err, run.error.Text());
    return fail(kAppInstallation, run.error);
  }
  if (m.enable_install_check && !m.bundle_id.empty()) {
    Error e = o_.check_installed ? o_.check_installed(m.bundle_id) : Error("check install failed");
    if (!e.ok()) return fail(kAppInstallation, e);
  }
  return Error();
}

void PushInstaller::Reply(const InstallationPushMessage& m, int code) {
  InstallationResultData r{code, PushErrorText(code), m.package_key, m.task_id};
  QVLOG("report installation result: {}\n", ToJSON(r).dump());
  Error e = o_.report ? o_.report(r) : Error("no reply channel");
  if (!e.ok()) QVLOG("push reply failed: {}\n", e.Text());
  else QVLOG("{} install finished\n", m.software_name);
}

}  // namespace qv::appmng
