/*
 * Resolves libzip at run time and opens packages by descriptor, so that the kind of file is
 * checked before libzip gets to read it.
 */
#include "zip_api.h"

#include <unistd.h>

#include <cerrno>

namespace scrivel {

ZipApi::ZipApi() {
  void* lib = util::OpenLibrary({"libzip.so.4", "libzip.so"});
  ok = lib != nullptr;
  SCRIVEL_ZIP_CALLS(SCRIVEL_RESOLVE_CALL)
}

const ZipApi& ZipLib() {
  // Built once, on the first call, even with several threads; a failed load is kept and not tried
  // again.
  static const ZipApi api;
  return api;
}

zip* OpenZipPackage(const char* path, int* error, const char** reason) {
  *error = 0;
  *reason = nullptr;
  if (!ZipLib().ok) {
    *reason = "libzip is missing";
    return nullptr;
  }
  const char* why = nullptr;
  int fd = util::OpenRegularFile(path, &why);
  if (fd < 0) {
    if (why == util::kNotRegularFile) {
      *reason = why;
    } else {
      *error = errno == ENOENT ? ZIP_ER_NOENT : ZIP_ER_OPEN;
    }
    return nullptr;
  }
  zip* archive = ZipLib().zip_fdopen(fd, 0, error);  // takes the descriptor on success
  if (archive == nullptr) ::close(fd);
  return archive;
}

}  // namespace scrivel
