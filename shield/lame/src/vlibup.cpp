// Update half of the SDK: verifies the signed configuration, asks for the
// files that changed, checks what arrived and installs the new database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "internal.h"
#include "lame/lame.h"
#include "lame/manifest.h"
#include "qv/file.h"

namespace lame {
namespace {

constexpr const char* kIndexName = "malware.rmd";

// State carried between the calls on one handle: param_set stores the key, init_ex fills in the
// manifest and the names to fetch, update installs from them. `manifest_text` keeps the text that
// was verified, because it is written out unchanged as the new index.
struct Update {
  std::string public_key;
  std::string install_dir;
  std::string manifest_text;
  Manifest manifest;
  std::vector<std::string> requested;
  bool inited = false;
};

// Callers set the error text and return the code in one statement. The bare LAME_E_ARG returns
// below do not pass through here, so they leave the last error text as it was.
long Fail(long code, std::string text) {
  SetLastError(std::move(text));
  return code;
}

bool IsRegularFile(const std::string& path, uint64_t* size) {
  struct stat st {};
  // lstat does not follow a link at the end of the path, so a symbolic link is refused even when
  // it points to a regular file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// True when `path` holds exactly the file the manifest describes.
bool Matches(const std::string& path, const ManifestFile& f) {
  uint64_t size = 0;
  // The cheap size comparison comes first, so a file of the wrong length is never hashed.
  if (!IsRegularFile(path, &size) || size != f.size) return false;
  auto sum = FileSha256(path);
  return sum.ok() && *sum == f.sha256;
}

// Names listed by the installed index, so files the new database no longer
// lists can be removed (and nothing else in the folder).
std::set<std::string> InstalledNames(const std::string& install_dir) {
  std::set<std::string> names;
  auto text = ReadSmallFile(install_dir + "/" + kIndexName, kMaxManifestBytes);
  if (!text.ok()) return names;
  // The empty key means no signature is required here. An index that is missing or does not parse
  // gives an empty set, and then nothing is removed after the update.
  auto m = ParseManifest(*text, "");
  if (!m.ok()) return names;
  for (const auto& f : m->files) names.insert(f.name);
  return names;
}

}  // namespace
}  // namespace lame

using lame::Update;

extern "C" {

void* lame_vlibup_create() { return new Update; }

void lame_vlibup_free(void* handle) { delete static_cast<Update*>(handle); }

long lame_vlibup_param_set(void* handle, const char* param) {
  auto* u = static_cast<Update*>(handle);
  if (!u || !param) return LAME_E_ARG;
  std::string p(param);
  if (!p.starts_with("pubkey=")) return lame::Fail(LAME_E_ARG, "unknown parameter " + p);
  u->public_key = p.substr(7);
  return LAME_OK;
}

// Needs the public key set beforehand. The callback runs inside this call, once for each listed
// file whose installed copy is missing or different, and its return value is ignored.
long lame_vlibup_init_ex(void* handle, const char* install_dir, const char* cfg_path, lame_vlibup_file_cb callback,
                         void* context) {
  auto* u = static_cast<Update*>(handle);
  if (!u || !install_dir || !cfg_path || !callback) return LAME_E_ARG;
  if (u->public_key.empty()) return lame::Fail(LAME_E_MANIFEST, "no public key for the database configuration");
  auto text = lame::ReadSmallFile(cfg_path, lame::kMaxManifestBytes);
  if (!text.ok()) return lame::Fail(LAME_E_MANIFEST, text.error().Text());
  auto m = lame::ParseManifest(*text, u->public_key);
  if (!m.ok()) return lame::Fail(LAME_E_MANIFEST, m.error().Text());
  // The handle changes only from here on, after the manifest has been verified, so a refused
  // configuration leaves an earlier successful one in place.
  u->install_dir = install_dir;
  u->manifest_text = std::move(*text);
  u->manifest = std::move(*m);
  u->requested.clear();
  for (const auto& f : u->manifest.files) {
    if (lame::Matches(u->install_dir + "/" + f.name, f)) continue;
    u->requested.push_back(f.name);
    callback(context, f.name.c_str());
  }
  u->inited = true;
  return LAME_OK;
}

long lame_vlibup_update(void* handle, const char* download_dir) {
  auto* u = static_cast<Update*>(handle);
  if (!u || !download_dir || !u->inited) return LAME_E_ARG;
  std::string dl(download_dir);
  std::set<std::string> requested(u->requested.begin(), u->requested.end());
  std::vector<std::string> all;
  for (const auto& f : u->manifest.files) {
    bool fresh = requested.count(f.name) != 0;
    // Requested files are checked in the download folder and the others where they are installed,
    // so `all` names the complete new database before anything is moved.
    std::string path = (fresh ? dl : u->install_dir) + "/" + f.name;
    if (!lame::Matches(path, f)) {
      if (fresh) ::unlink(path.c_str());  // a refused download is not kept
      return lame::Fail(LAME_E_FILE, "database file " + f.name + " does not match the configuration");
    }
    all.push_back(std::move(path));
  }
  // The mixed set is loaded as a trial while the installed files are still untouched; a database
  // that does not load changes nothing.
  auto err = lame::TestLoad(all);
  if (!err.ok()) return lame::Fail(LAME_E_LOAD, err.Text());

  // Must be read before the index is overwritten below, or the names of the previous database
  // would be lost.
  auto old_names = lame::InstalledNames(u->install_dir);
  for (const auto& name : u->requested) {
    std::string from = dl + "/" + name, to = u->install_dir + "/" + name;
    // rename replaces the old file in one step but does not work across file systems, so both
    // folders must be on the same one.
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return lame::Fail(LAME_E_IO, "install " + name + ": " + qv::ErrnoText(errno));
    }
  }
  err = qv::WriteFileAtomic(u->install_dir + "/" + lame::kIndexName, u->manifest_text, 0644,
                           qv::SyncFolder::kNo);
  if (!err.ok()) return lame::Fail(LAME_E_IO, err.Text());
  // With a.hdb and b.hdb in the old index and only a.hdb in the new one, just b.hdb is removed. A
  // failed removal does not change the result.
  for (const auto& name : old_names) {
    bool kept = false;
    for (const auto& f : u->manifest.files) kept = kept || f.name == name;
    if (!kept) ::unlink((u->install_dir + "/" + name).c_str());
  }
  return LAME_OK;
}

}  // extern "C"
