/*
 * Moves a file in either direction as a copy followed by a removal: the destination is created
 * exclusively, CopyXor fills it, and the source is unlinked only after that. Exclusive or is its
 * own inverse, so the same copy serves both ways, provided the key is the same; an entry does not
 * say which key made it. On the original's side OpenPlace yields a folder descriptor and a name,
 * and later steps use that pair instead of the path. Once a destination exists, failures go
 * through an undo lambda that removes it.
 */
#include "anti_virus/quarantine_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <optional>
#include <utility>
#include <vector>

#include "qs_config/settings.h"

namespace anti_virus {
namespace {

namespace fs = std::filesystem;

// Symbolic links followed on the way to one folder, as the kernel allows.
constexpr int kMaxLinks = 40;
// Ample for a genuine record: the longest is 40 bytes, two lines of 15 for ten-digit ids and one
// of 10 for the mode.
constexpr size_t kMaxRecord = 256;

// Owns one descriptor, with -1 for none. It moves by assignment only, and its destructor ignores
// close errors, so a caller that needs the result of close takes the number out first.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &o) {
      Reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Repeats after short writes and interruptions until all n bytes are out; on an error, part of the
// data may already be written.
qv::Error WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return qv::ErrnoError("write", errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// The quarantine folder exists and is private to the service.
qv::Error PrepareFolder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return qv::ErrnoError("create " + dir.string(), errno);
  struct stat st {};
  // An existing name is accepted by mkdir's EEXIST, so its type is checked here. lstat does not
  // follow a symbolic link, which is therefore refused as not a folder.
  if (::lstat(dir.c_str(), &st) != 0) return qv::ErrnoError("stat " + dir.string(), errno);
  if (!S_ISDIR(st.st_mode)) return qv::Error::New(dir.string() + " is not a folder");
  // A folder of mode 0755 gives 0755 & 077 = 055 and is tightened to 0700; one that is already
  // 0700 gives 0 and is left alone.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return qv::ErrnoError("chmod " + dir.string(), errno);
  }
  return {};
}

// Splits a path into its components, "." and empty ones left out.
void PushComponents(const std::string& path, std::vector<std::string>* todo) {
  // For "/var//log/./x" the parts are var, log and x, pushed as x, log, var so that var is popped
  // first. A ".." is kept: the walk opens it from the folder really reached, which textual folding
  // would get wrong after a link.
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    pos = slash + 1;
  }
  // todo is a stack: the first component goes on top.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo->push_back(std::move(*it));
}

// Opens an absolute folder one component at a time. A symbolic link on the
// way is followed only when root owns it (the system's own, such as a /tmp
// that points elsewhere); one that another account made is refused, since
// that account could point it anywhere.
qv::Result<int> OpenFolderOnPath(const fs::path& folder) {
  std::string path = folder.string();
  if (path.empty() || path[0] != '/') return qv::Error::New("not an absolute path: " + path);
  // An O_PATH descriptor only marks a place in the tree: enough for the *at calls, and it needs no
  // read permission on the folder.
  Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.fd < 0) return qv::ErrnoError("open /", errno);
  std::vector<std::string> todo;
  PushComponents(path, &todo);
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so fstat below can see its
    // type and owner.
    Fd next(::openat(at.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return qv::ErrnoError("open " + name + " on the way to " + path, errno);
    struct stat st {};
    if (::fstat(next.fd, &st) != 0) return qv::ErrnoError("stat " + name, errno);
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0) {
        return qv::Error::New("refused: " + name + " on the way to " + path + " is a symbolic link of uid " +
                              std::to_string(st.st_uid));
      }
      // Counted over the whole walk, so links that lead to each other end with ELOOP at the 41st.
      if (++links > kMaxLinks) return qv::ErrnoError("open " + path, ELOOP);
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(at.fd, name.c_str(), target.data(), target.size());
      if (n < 0) return qv::ErrnoError("read link " + name, errno);
      target.resize(static_cast<size_t>(n));
      // An absolute target starts again from the root. A relative one goes on from at, which is
      // still the folder that holds the link.
      if (!target.empty() && target[0] == '/') {
        at = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (at.fd < 0) return qv::ErrnoError("open /", errno);
      }
      // The target's parts go on top of what is left: for /tmp/a with /tmp linking to private/tmp,
      // the walk continues with private, tmp, a.
      PushComponents(target, &todo);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return qv::ErrnoError("open " + name + " on the way to " + path, ENOTDIR);
    at = std::move(next);
  }
  // Ownership passes to the caller; at must forget the number or its destructor would close it.
  int fd = at.fd;
  at.fd = -1;
  return fd;
}

// The folder's descriptor and the last component of a path to a file.
struct Place {
  Fd folder;
  std::string name;
};

// Splits "/home/u/x.doc" into the opened folder /home/u and the name x.doc. A path with a trailing
// slash has no name and is refused. The folder descriptor is stored without closing an earlier
// one, so place must come in empty.
qv::Error OpenPlace(const fs::path& origin, Place* place) {
  fs::path abs = origin.is_absolute() ? origin : fs::current_path() / origin;
  place->name = abs.filename().string();
  if (place->name.empty() || place->name == "." || place->name == "..") {
    return qv::Error::New("not a file path: " + origin.string());
  }
  auto folder = OpenFolderOnPath(abs.parent_path());
  if (!folder.ok()) return folder.error();
  place->folder.fd = *folder;
  return {};
}

// An inode number is unique only within its device, so both must match.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

qv::Result<uint64_t> Number(std::string_view text, int base, uint64_t max) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // The whole text must be the number: "12a" stops before the end and is refused, as are a sign, a
  // space and a value too large for 64 bits.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > max) {
    return qv::Error::New("bad number in quarantine record");
  }
  return v;
}

qv::Result<std::string> ReadSmallFile(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return qv::ErrnoError("open " + path.string(), errno);
  // One byte more than a record may have, so that ParseQuarantineRecord sees an overlong file as
  // too long instead of getting a cut one.
  std::string text(kMaxRecord + 1, '\0');
  ssize_t n = ::read(fd.fd, text.data(), text.size());
  if (n < 0) return qv::ErrnoError("read " + path.string(), errno);
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace

std::string CurrentQuarantineKey() {
  auto key = qs_config::CurrentSettings().quarantine_key;
  return key.empty() ? std::string(kDefaultQuarantineKey) : key;
}

// The records folder's own name is refused because an entry would collide with it. A zero byte is
// refused because c_str() would end the name there, giving two ids the same entry.
bool IsValidQuarantineUuid(std::string_view uuid) {
  return !uuid.empty() && uuid != "." && uuid != ".." && uuid.find('/') == std::string_view::npos &&
         uuid.find('\0') == std::string_view::npos && uuid != kQuarantineRecordsFolder;
}

std::string FormatQuarantineRecord(const QuarantineRecord& r) {
  char mode[16];
  // Octal without padding: mode 0644 is written as "mode=644". The mask leaves at most four
  // digits, so the buffer cannot overflow.
  auto end = std::to_chars(mode, mode + sizeof mode, static_cast<unsigned>(r.mode & 07777), 8).ptr;
  return "uid=" + std::to_string(r.uid) + "\ngid=" + std::to_string(r.gid) + "\nmode=" + std::string(mode, end) + "\n";
}

qv::Result<QuarantineRecord> ParseQuarantineRecord(std::string_view text) {
  if (text.size() > kMaxRecord) return qv::Error::New("quarantine record too long");
  QuarantineRecord r;
  int seen = 0;  // one bit per key
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return qv::Error::New("quarantine record line without an end");
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return qv::Error::New("quarantine record line without '='");
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // The bits 1, 2 and 4 add up to 7 when all three keys were seen. The lines may come in any
    // order, but a second "uid" finds its bit set and is refused.
    int bit = key == "uid" ? 1 : key == "gid" ? 2 : key == "mode" ? 4 : 0;
    if (bit == 0 || (seen & bit)) return qv::Error::New("unknown or repeated key in quarantine record");
    seen |= bit;
    // (uid_t)-1 means "no change" to chown: never a real owner.
    auto v = Number(value, bit == 4 ? 8 : 10, bit == 4 ? 07777 : UINT32_MAX - 1);
    if (!v.ok()) return v.error();
    if (bit == 1) r.uid = static_cast<uid_t>(*v);
    if (bit == 2) r.gid = static_cast<gid_t>(*v);
    if (bit == 4) r.mode = static_cast<mode_t>(*v);
  }
  if (seen != 7) return qv::Error::New("quarantine record incomplete");
  return r;
}

void QuarantineHandler::XorBlock(char* data, size_t n, std::string_view key) {
  const size_t k = key.size();
  // An empty key would keep off at 0 and the loop would never end.
  if (k == 0) return;
  // The data is taken in key-sized pieces, the last one shorter: 25 bytes with an 11-byte key make
  // 11, 11 and 3. A full block of 4194304 bytes ends 4 bytes into such a key, yet the next call
  // starts at key[0] again.
  for (size_t off = 0; off < n; off += k) {
    size_t m = std::min(k, n - off);
    for (size_t j = 0; j < m; ++j) data[off + j] = static_cast<char>(data[off + j] ^ key[j]);
  }
}

qv::Error QuarantineHandler::CopyXor(int in, int out, std::string_view key) {
  // An empty key would store the content unchanged, so it is an error here although XorBlock
  // tolerates it.
  if (key.empty()) return qv::Error::New("empty quarantine key");
  std::vector<char> buf(kQuarantineBlockSize);
  for (;;) {
    // Fill a whole block (short reads happen), so the key restarts exactly
    // every 4 MiB of the file.
    size_t n = 0;
    while (n < buf.size()) {
      ssize_t r = ::read(in, buf.data() + n, buf.size() - n);
      if (r < 0) {
        if (errno == EINTR) continue;
        return qv::ErrnoError("read", errno);
      }
      if (r == 0) break;
      n += static_cast<size_t>(r);
    }
    if (n == 0) break;
    XorBlock(buf.data(), n, key);
    auto err = WriteAll(out, buf.data(), n);
    if (!err.ok()) return err;
    // A short block means the end of the file was reached. 9 MiB go as 4, 4 and 1; 8 MiB go as 4
    // and 4, and the next round reads nothing and stops. An empty file writes nothing and
    // succeeds.
    if (n < buf.size()) break;
  }
  // The callers remove the source after this, so the copy must be on disk first.
  if (::fsync(out) != 0) return qv::ErrnoError("sync", errno);
  return {};
}

Status QuarantineHandler::QuarantineFile(std::string_view uuid, const fs::path& origin) {
  if (!IsValidQuarantineUuid(uuid)) return Status::Fail(Status::kFailed, "invalid quarantine uuid");
  auto err = PrepareFolder(dir_);
  // mkdir makes one level only, so the quarantine folder has to come before its sub-folder.
  if (err.ok()) err = PrepareFolder(dir_ / kQuarantineRecordsFolder);
  if (!err.ok()) return Status::Fail(Status::kFailed, "failed to prepare quarantine folder: " + err.Text());
  Place place;
  err = OpenPlace(origin, &place);
  if (!err.ok()) return Status::Fail(Status::kFailed, "failed to quarantine file: " + err.Text());
  // Non-blocking only so a FIFO cannot hang the open; regular files ignore it.
  Fd in(::openat(place.folder.fd, place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) return Status::Fail(Status::kFailed, "failed to quarantine file: " + qv::ErrnoText(errno));
  struct stat st {};
  // Taken from the open descriptor, so it describes the very file that is copied. st also supplies
  // the owner and mode for the record and the identity checked before the removal.
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Status::Fail(Status::kFailed, "failed to quarantine file: not a regular file");
  }
  const fs::path entry = dir_ / std::string(uuid);
  const fs::path record = dir_ / kQuarantineRecordsFolder / std::string(uuid);
  // O_EXCL makes the id's check and its claim one step. undo is defined only after this succeeds,
  // so it cannot remove an entry that was there before.
  Fd out(::open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) {
    if (errno == EEXIST) return Status::Fail(Status::kFailed, "quarantine id already in use: " + std::string(uuid));
    return Status::Fail(Status::kFailed, "failed to quarantine file: " + qv::ErrnoError("create " + entry.string(), errno).Text());
  }
  auto undo = [&](const std::string& what, qv::Error cause) {
    ::unlink(entry.c_str());  // ours: created above
    ::unlink(record.c_str());
    return Status::Fail(Status::kFailed, what + cause.Text());
  };
  err = CopyXor(in.fd, out.fd, key_);
  if (!err.ok()) return undo("failed to quarantine file: ", err);
  // close can report a late write error, so it is checked while the original still exists.
  // exchange keeps the destructor from closing the number again.
  if (::close(std::exchange(out.fd, -1)) != 0) return undo("failed to quarantine file: ", qv::ErrnoError("close", errno));
  QuarantineRecord rec{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
  std::string text = FormatQuarantineRecord(rec);
  // Truncates instead of insisting on a new file: the id was free, so a record found here is a
  // leftover.
  Fd rfd(::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (rfd.fd < 0) return undo("failed to keep quarantine record: ", qv::ErrnoError("create", errno));
  err = WriteAll(rfd.fd, text.data(), text.size());
  if (err.ok() && ::fsync(rfd.fd) != 0) err = qv::ErrnoError("sync", errno);
  if (!err.ok()) return undo("failed to keep quarantine record: ", err);
  // Remove the very file copied: the name must still be it.
  struct stat now {};
  // in is still open, so the inode number cannot have been given to another file; a match means
  // the name still leads to the copied one.
  if (::fstatat(place.folder.fd, place.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(st, now)) {
    return undo("failed to remove quarantined file: ", qv::Error::New("the file changed during quarantine"));
  }
  if (::unlinkat(place.folder.fd, place.name.c_str(), 0) != 0) {
    // The file stays where it was; no second copy.
    return undo("failed to remove quarantined file: ", qv::ErrnoError("remove", errno));
  }
  return Status::Ok();
}

Status QuarantineHandler::RecoverFile(std::string_view uuid, const fs::path& origin) {
  if (!IsValidQuarantineUuid(uuid)) return Status::Fail(Status::kFailed, "invalid quarantine uuid");
  const fs::path entry = dir_ / std::string(uuid);
  const fs::path record = dir_ / kQuarantineRecordsFolder / std::string(uuid);
  Fd in(::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) return Status::Fail(Status::kFailed, "failed to recover file: " + qv::ErrnoError("open " + entry.string(), errno).Text());
  struct stat est {};
  if (::fstat(in.fd, &est) != 0 || !S_ISREG(est.st_mode)) return Status::Fail(Status::kFailed, "failed to recover file: bad entry");
  // Entries of earlier versions have no record: they come back as they did then.
  std::optional<QuarantineRecord> rec;
  // A record that cannot be opened or read counts as absent, while one that is read but malformed
  // stops the restore before anything is created.
  if (auto text = ReadSmallFile(record); text.ok()) {
    auto parsed = ParseQuarantineRecord(*text);
    if (!parsed.ok()) return Status::Fail(Status::kFailed, "failed to recover file: " + parsed.error().Text());
    rec = *parsed;
  }
  Place place;
  auto err = OpenPlace(origin, &place);
  if (!err.ok()) return Status::Fail(Status::kFailed, "failed to recover file: " + err.Text());
  // O_EXCL refuses an existing file. With a record the new file stays 0600 until its owner and
  // mode are set, so others cannot open it half restored.
  Fd out(::openat(place.folder.fd, place.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  rec ? 0600 : 0644));
  if (out.fd < 0) return Status::Fail(Status::kFailed, "failed to recover file: " + qv::ErrnoError("create", errno).Text());
  auto undo = [&](const std::string& what, qv::Error cause) {
    ::unlinkat(place.folder.fd, place.name.c_str(), 0);  // ours: created above
    return Status::Fail(Status::kFailed, what + cause.Text());
  };
  err = CopyXor(in.fd, out.fd, key_);
  if (!err.ok()) return undo("failed to recover file: ", err);
  if (rec) {
    // Owner first: chown clears set-id bits, and those never come back anyway.
    if (::fchown(out.fd, rec->uid, rec->gid) != 0 && ::geteuid() == 0) {
      return undo("failed to recover file: ", qv::ErrnoError("chown", errno));
    }
    // After a failed chown, which only root treats as an error, the file keeps the service's owner
    // but still gets its mode. The mask drops set-id and sticky bits: 04755 comes back as 0755.
    if (::fchmod(out.fd, rec->mode & 0777) != 0) return undo("failed to recover file: ", qv::ErrnoError("chmod", errno));
  }
  if (::close(std::exchange(out.fd, -1)) != 0) return undo("failed to recover file: ", qv::ErrnoError("close", errno));
  // The last step that can fail: until it succeeds the entry is intact, and undo takes the
  // restored copy away again.
  if (::unlink(entry.c_str()) != 0) {
    // The entry stays in the store; no second copy.
    return undo("failed to remove quarantine entry: ", qv::ErrnoError("remove", errno));
  }
  ::unlink(record.c_str());
  // A record that could not be removed does not fail the restore; QuarantineFile overwrites it if
  // the id is used again.
  return Status::Ok();
}

}  // namespace anti_virus
