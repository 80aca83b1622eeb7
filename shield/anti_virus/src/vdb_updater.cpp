/*
 * Brings the virus database up to date: it downloads the configuration, takes the permitted size
 * of each database file from it, and then lets the lame SDK ask for files by name through a
 * callback. UpdateVirusDatabase and the callback share one CallbackContext, which carries the
 * sizes in and the list of attempted files out, so a refusal can delete them. Create prepares the
 * folders the update writes to. A database file that fails to download is only logged; the SDK's
 * return values decide the outcome.
 */
#include "anti_virus/vdb_updater.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "anti_virus/downloader.h"
#include "lame/lame.h"
#include "lame/manifest.h"
#include "qs_config/loggers.h"
#include "qs_config/settings.h"

namespace anti_virus {
namespace {

// Makes one level only, so a parent has to exist already. EEXIST counts as success because
// something else may create the entry between the lstat and the mkdir.
qv::Error MakeFolder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) return {};  // an existing entry is left alone
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return qv::ErrnoError("create " + dir.string(), errno);
  return {};
}

// Frees the SDK's update handle on every way out.
struct UpdateHandle {
  void* h = lame_vlibup_create();
  ~UpdateHandle() {
    if (h) lame_vlibup_free(h);
  }
};

}  // namespace

qv::Result<LameVdbUpdater> LameVdbUpdater::Create(std::string srv_address, std::filesystem::path install_dir) {
  LameVdbUpdater u;
  if (!srv_address.empty() && srv_address.back() == '/') srv_address.pop_back();
  u.srv_address_ = std::move(srv_address);
  u.install_dir_ = std::move(install_dir);
  u.download_dir_ = u.install_dir_ / "download";
  auto err = MakeFolder(u.install_dir_);
  if (err.ok()) err = MakeFolder(u.download_dir_);
  if (!err.ok()) return err;
  return u;
}

// Gives what follows the last slash: "/a/b.cfg" yields "b.cfg", while "b.cfg" and "a/" both yield
// an empty string.
std::string LameVdbUpdater::GetFilenameFromPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(path.substr(slash + 1));
}

Status LameVdbUpdater::DownloadToFile(const std::string& url, const std::filesystem::path& path, uint64_t max_bytes) {
  LameDownloader d;
  return d.DownloadFile(url, path.string(), max_bytes);
}

long LameVdbUpdater::LameVdbUpdaterInitCallback(void* context, const char* name) {
  auto* ctx = static_cast<CallbackContext*>(context);
  std::string file = GetFilenameFromPath(name ? name : "");
  // The SDK's plain names carry no "/": take the whole name then.
  if (file.empty() && name && std::string_view(name).find('/') == std::string_view::npos) file = name;
  auto log = qs_config::Logger(qs_config::kDefaultLoggerName);
  // The sizes map doubles as the list of permitted names, so a name it lacks is not requested at
  // all.
  auto size = ctx->sizes.find(file);
  if (size == ctx->sizes.end()) {
    log->error("database file {} is not in the signed configuration: not fetched", qs_config::LoggedPath(file));
    return 0;
  }
  std::string url = ctx->file_base_address + "/" + file;
  ctx->last_local_file = ctx->download_dir / file;
  // Recorded before the download starts, so a refusal also covers a file whose transfer failed.
  ctx->fetched.push_back(ctx->last_local_file);
  Status st = DownloadToFile(url, ctx->last_local_file, size->second);
  if (!st.ok()) log->error("{}", st.message);  // the download's own message, unchanged
  return 0;  // the SDK checks what arrived
}

Status LameVdbUpdater::UpdateVirusDatabase() {
  auto log = qs_config::Logger(qs_config::kAvLoggerName);
  std::filesystem::path cfg = download_dir_ / GetFilenameFromPath(kLameVdbCfgPath);
  Status st = DownloadToFile(srv_address_ + kLameVdbCfgPath, cfg, kMaxVdbCfgBytes);
  if (!st.ok()) {
    log->error("download of the vdb configuration failed: {}", st.message);
    return Status::Fail(Status::kFailed, "failed to download vdb configuration");
  }
  const std::string public_key = qs_config::CurrentSettings().vdb_public_key;
  CallbackContext ctx{srv_address_ + kLameVdbLibPath, download_dir_, {}, {}, {}};
  // Nothing refused stays in the download folder; what was installed has
  // been moved out of it already.
  auto refuse = [&](const char* what, Status failure) {
    ::unlink(cfg.c_str());
    for (const auto& f : ctx.fetched) ::unlink(f.c_str());
    log->error("{}", what);
    return failure;
  };
  // The sizes the signature vouches for bound each download. A bad
  // signature is refused here, before any database file is fetched.
  if (!public_key.empty()) {
    std::string text;
    if (FILE* f = std::fopen(cfg.c_str(), "rb")) {
      text.resize(kMaxVdbCfgBytes);
      // The buffer is first sized to the limit and then cut to the bytes read, so the parser sees
      // no padding.
      text.resize(std::fread(text.data(), 1, text.size(), f));
      std::fclose(f);
    }
    // If parsing fails, sizes stays empty and the callback turns down each name the SDK asks for.
    auto manifest = lame::ParseManifest(text, public_key);
    if (manifest.ok()) {
      for (const auto& file : manifest->files) ctx.sizes[file.name] = file.size;
    }
  }
  // Declared after ctx and therefore destroyed before it, so the context pointer given to the SDK
  // stays valid until the handle is freed.
  UpdateHandle handle;
  if (!handle.h) return refuse("failed to invoke lame_vlibup_create", Status::Fail(Status::kFailed, "failed to invoke lame_vlibup_create"));
  std::string key = "pubkey=" + public_key;
  (void)lame_vlibup_param_set(handle.h, key.c_str());  // an empty key fails init_ex below
  if (lame_vlibup_init_ex(handle.h, install_dir_.c_str(), cfg.c_str(), &LameVdbUpdaterInitCallback, &ctx) < 0) {
    log->error("vdb configuration refused: {}", lame_last_error());
    return refuse("the refused configuration was removed", Status::Fail(Status::kFailed, "failed to invoke lame_vlibup_init_ex"));
  }
  if (lame_vlibup_update(handle.h, download_dir_.c_str()) < 0) {
    log->error("vdb installation refused: {}", lame_last_error());
    return refuse("the refused download was removed", Status::Fail(Status::kFailed, "failed to invoke lame_vlibup_update"));
  }
  return Status::Ok();
}

}  // namespace anti_virus
