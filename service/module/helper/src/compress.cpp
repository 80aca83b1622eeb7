#include "qv/helper/compress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <filesystem>

#include "qv/helper/base.h"

namespace qv::helper {
namespace {

namespace fs = std::filesystem;

Error ZipError(zip_t* z, const std::string& what) { return Error(what + ": " + zip_strerror(z)); }

Error AddItem(zip_t* z, const fs::path& item, const std::string& prefix) {
  struct stat st {};
  if (::stat(item.c_str(), &st) != 0) return PathError("stat", item.string(), errno);
  if (S_ISDIR(st.st_mode)) {
    std::string inner = prefix + "/" + item.filename().string();
    std::error_code ec;
    fs::directory_iterator it(item, ec);
    if (ec) return PathError("open", item.string(), ec.value());
    for (const auto& e : it)
      if (Error err = AddItem(z, e.path(), inner); !err.ok()) return err;
    return Error();
  }
  std::string name = prefix + "/" + item.filename().string();
  zip_source_t* src = zip_source_file(z, item.c_str(), 0, -1);
  if (!src) return ZipError(z, "open " + item.string());
  zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return ZipError(z, "add " + name);
  }
  zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  zip_file_set_mtime(z, static_cast<zip_uint64_t>(idx), st.st_mtime, 0);
  zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                   static_cast<zip_uint32_t>(st.st_mode) << 16);
  return Error();
}

}  // namespace

Error Compress(const std::vector<std::string>& items, const std::string& dest) {
  // Never overwrite: an existing destination is the caller's mistake.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return PathError("open", dest, errno);
  ::close(fd);
  int zerr = 0;
  zip_t* z = zip_open(dest.c_str(), ZIP_TRUNCATE, &zerr);
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    Error err("open " + dest + ": " + zip_error_strerror(&e));
    zip_error_fini(&e);
    return err;
  }
  Error first;
  for (const auto& item : items) {
    first = AddItem(z, item, "");
    if (!first.ok()) break;
  }
  zip_close(z);  // writes what was added; its failure is not reported
  return first;
}

}  // namespace qv::helper
