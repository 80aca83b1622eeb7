/*
 * Looks up keys in a git configuration file by reading its text once, checking that text, writing
 * it to a temporary file and letting libgit2 parse the temporary file. Since the checks and the
 * parse use the same bytes, a later change to the original cannot slip past the checks.
 */
#include "git_config.h"

#include <git2.h>

#include "files.h"
#include "qv/agent/edlp/repository/repository.h"

namespace qv::agent::edlp::repository {
namespace {

// libgit2 keeps a reference count of its users; this one stays for the life
// of the process.
void InitLibgit2() {
  // A function-local static is initialised once, even when several threads arrive together.
  static const int once = git_libgit2_init();
  (void)once;
}

Error LastGitError(const std::string& what) {
  const git_error* e = git_error_last();
  return Error(what + ": " + (e != nullptr && e->message != nullptr ? e->message : "unknown libgit2 error"));
}

}  // namespace

Result<std::vector<std::optional<std::string>>> ReadGitConfig(const std::string& path,
                                                              const std::vector<std::string>& keys,
                                                              const std::string& temp_dir, size_t max_bytes) {
  auto text = ReadPrivateFile(path, max_bytes);
  if (!text.ok()) return text.error();
  if (HasIncludeSection(*text)) return ErrorIncludeRefused().Wrap(path);
  // libgit2 would read such a file only up to the NUL, silently.
  if (text->find('\0') != std::string::npos) return Error("read " + path + ": configuration holds a NUL byte");
  // libgit2 opens the copy by path, so this object has to outlive the load below.
  auto copy = TempFile::WithData(temp_dir, "gitconfig", *text);
  if (!copy.ok()) return copy.error().Wrap("copy " + path);

  InitLibgit2();
  git_config* cfg = nullptr;
  if (git_config_new(&cfg) != 0) return LastGitError("read " + path);
  std::vector<std::optional<std::string>> values;
  Error err;
  if (git_config_add_file_ondisk(cfg, copy->path().c_str(), GIT_CONFIG_LEVEL_LOCAL, nullptr, 0) != 0) {
    err = LastGitError("read " + path);
  } else {
    for (const auto& key : keys) {
      git_buf buf = GIT_BUF_INIT;
      int rc = git_config_get_string_buf(&buf, cfg, key.c_str());
      if (rc == 0) {
        values.emplace_back(std::string(buf.ptr, buf.size));
      } else if (rc == GIT_ENOTFOUND) {
        // An absent key still takes a slot, so values[i] answers keys[i]: two keys with just the
        // first present give {value, nullopt}.
        values.emplace_back(std::nullopt);
      } else {
        err = LastGitError("read " + path);
      }
      git_buf_dispose(&buf);
      // Leaves the loop only after buf is released; the values gathered so far are dropped in
      // favour of the error.
      if (!err.ok()) break;
    }
  }
  git_config_free(cfg);
  if (!err.ok()) return err;
  return values;
}

}  // namespace qv::agent::edlp::repository
