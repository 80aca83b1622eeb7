#include "qv/helper/compress.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "qv/helper/as_account.h"
#include "qv/safe_open.h"

namespace qv::helper {
namespace {

// Files whose sources wait for the archive's next write: libzip reads them
// only when the archive is closed, so their descriptors stay open until then.
constexpr size_t kPendingFiles = 64;

// An empty zip archive: the end-of-central-directory record alone.
constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};

Error ZipError(zip_t* z, const std::string& what) { return Error(what + ": " + zip_strerror(z)); }

class Archive {
 public:
  explicit Archive(std::string dest) : dest_(std::move(dest)) {}
  ~Archive() {
    if (z_) zip_discard(z_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  Error Open(bool truncate) {
    int zerr = 0;
    z_ = zip_open(dest_.c_str(), truncate ? ZIP_TRUNCATE : 0, &zerr);
    if (z_) return Error();
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    Error err("open " + dest_ + ": " + zip_error_strerror(&e));
    zip_error_fini(&e);
    return err;
  }

  // Adds the open file as `name`; reads at most the size it has now.
  Error Add(UniqueFd fd, const struct stat& st, const std::string& name) {
    zip_source_t* src = nullptr;
    if (st.st_size == 0) {
      src = zip_source_buffer(z_, nullptr, 0, 0);  // a length of 0 would read a file to its end
    } else {
      FILE* f = ::fdopen(fd.Get(), "rb");
      if (!f) return ErrnoError("open " + name, errno);
      fd.Release();  // the stream owns it now
      src = zip_source_filep(z_, f, 0, st.st_size);
      if (!src) ::fclose(f);
    }
    if (!src) return ZipError(z_, "open " + name);
    zip_int64_t idx = zip_file_add(z_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return ZipError(z_, "add " + name);
    }
    auto i = static_cast<zip_uint64_t>(idx);
    zip_set_file_compression(z_, i, ZIP_CM_DEFLATE, 0);
    zip_file_set_mtime(z_, i, st.st_mtime, 0);
    zip_file_set_external_attributes(z_, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(st.st_mode) << 16);
    ++entries_;
    if (++pending_ < kPendingFiles) return Error();
    if (Error e = Close(); !e.ok()) return e;  // writes what waits and lets its descriptors go
    return Open(false);
  }

  Error Close() {
    pending_ = 0;
    zip_t* z = z_;
    z_ = nullptr;
    if (zip_close(z) != 0) {
      Error e = ZipError(z, "write " + dest_);
      zip_discard(z);
      return e;
    }
    return Error();
  }

  // libzip removes an archive with no entry when it closes it; the upload
  // still wants a file, and an empty archive says what happened.
  Error WriteEmptyIfNone() {
    if (entries_ > 0) return Error();
    int fd = ::open(dest_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return PathError("open", dest_, errno);
    bool ok = ::write(fd, kEmptyZip, sizeof kEmptyZip) == static_cast<ssize_t>(sizeof kEmptyZip);
    int err = errno;
    if (::close(fd) != 0 && ok) return PathError("write", dest_, errno);
    return ok ? Error() : PathError("write", dest_, err);
  }

 private:
  std::string dest_;
  zip_t* z_ = nullptr;
  size_t pending_ = 0;
  size_t entries_ = 0;
};

// One walk over the items, with the account of the item it is in.
class Walk {
 public:
  Walk(Archive& archive, const CompressLimits& limits, CompressReport& report)
      : archive_(archive), limits_(limits), report_(report) {}

  Error Item(const CompressItem& item) {
    const Account* account = nullptr;
    if (item.account) {
      auto it = accounts_.find(*item.account);
      if (it == accounts_.end()) {
        auto a = LookupAccount(*item.account);
        if (!a.ok()) return Skip(item.path, a.error().Text());
        it = accounts_.emplace(*item.account, *a).first;
      }
      account = &it->second;
    }
    account_ = account;
    std::string base = item.path.substr(item.path.find_last_of('/') + 1);
    if (base.empty() || base == "." || base == "..") return Skip(item.path, "not a file or folder name");
    // The service's own folders are trusted on the way; a user's path is not.
    const PathLinks links = account ? PathLinks::kNone : PathLinks::kFolders;
    Result<UniqueFd> folder = Error();
    if (Error e = Opening([&] { folder = OpenFolder(item.path, links); }); !e.ok())
      return Skip(item.path, e.Text());
    if (folder.ok()) return Folder(folder->Get(), item.path, "/" + base, 0);
    if (folder.error().Code() != ENOTDIR) return Skip(item.path, folder.error().Text());
    struct stat st {};
    Result<UniqueFd> file = Error();
    if (Error e = Opening([&] { file = OpenRegularFile(item.path, links, &st); }); !e.ok())
      return Skip(item.path, e.Text());
    if (!file.ok()) return Skip(item.path, file.error().Text());
    return File(std::move(*file), st, item.path, "/" + base);
  }

 private:
  // Runs an open with the item's account's rights, or the service's own.
  Error Opening(const std::function<void()>& open) {
    if (!account_) {
      open();
      return Error();
    }
    return AsAccount(*account_, open);
  }

  Error Skip(const std::string& path, const std::string& why) {
    report_.skipped.push_back(path + ": " + why);
    return Error();
  }

  bool Full() const { return report_.entries >= limits_.max_entries; }

  Error Folder(int fd, const std::string& path, const std::string& name, size_t depth) {
    auto listed = ListFolder(fd, limits_.max_listed);
    if (!listed.ok()) return Skip(path, listed.error().Text());
    std::sort(listed->begin(), listed->end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    for (const FolderEntry& e : *listed) {
      if (Full()) return Skip(path + "/" + e.name, "more than " + std::to_string(limits_.max_entries) + " files");
      if (Error err = Entry(fd, e, path + "/" + e.name, name + "/" + e.name, depth); !err.ok()) return err;
    }
    return Error();
  }

  // The listed type says what to try; the descriptor decides.
  Error Entry(int parent, const FolderEntry& e, const std::string& path, const std::string& name, size_t depth) {
    if (e.type != DT_DIR && e.type != DT_REG && e.type != DT_UNKNOWN) return Skip(path, "not a file or folder");
    if (e.type != DT_REG) {
      Result<UniqueFd> folder = Error();
      if (Error err = Opening([&] { folder = OpenFolderAt(parent, e.name); }); !err.ok()) return Skip(path, err.Text());
      if (folder.ok()) {
        if (depth + 1 > limits_.max_depth) return Skip(path, "folder deeper than " + std::to_string(limits_.max_depth));
        return Folder(folder->Get(), path, name, depth + 1);
      }
      if (folder.error().Code() != ENOTDIR) return Skip(path, folder.error().Text());
    }
    struct stat st {};
    Result<UniqueFd> file = Error();
    if (Error err = Opening([&] { file = OpenRegularFileAt(parent, e.name, &st); }); !err.ok()) return Skip(path, err.Text());
    if (!file.ok()) return Skip(path, file.error().Text());
    return File(std::move(*file), st, path, name);
  }

  Error File(UniqueFd fd, const struct stat& st, const std::string& path, const std::string& name) {
    if (Full()) return Skip(path, "more than " + std::to_string(limits_.max_entries) + " files");
    auto size = static_cast<uint64_t>(st.st_size);
    if (size > limits_.max_bytes - report_.bytes)
      return Skip(path, "archive would pass " + std::to_string(limits_.max_bytes) + " bytes");
    if (Error e = archive_.Add(std::move(fd), st, name); !e.ok()) return e;
    ++report_.entries;
    report_.bytes += size;
    return Error();
  }

  Archive& archive_;
  const CompressLimits& limits_;
  CompressReport& report_;
  std::map<uid_t, Account> accounts_;
  const Account* account_ = nullptr;  // the current item's; none: the service's own rights
};

}  // namespace

Result<CompressReport> Compress(const std::vector<CompressItem>& items, const std::string& dest,
                                const CompressLimits& limits) {
  // Never overwrite: an existing destination is the caller's mistake.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return PathError("open", dest, errno);
  ::close(fd);
  Archive archive(dest);
  if (Error e = archive.Open(true); !e.ok()) return e;
  CompressReport report;
  Walk walk(archive, limits, report);
  for (const CompressItem& item : items)
    if (Error e = walk.Item(item); !e.ok()) return e;
  if (Error e = archive.Close(); !e.ok()) return e;
  if (Error e = archive.WriteEmptyIfNone(); !e.ok()) return e;
  return report;
}

}  // namespace qv::helper
