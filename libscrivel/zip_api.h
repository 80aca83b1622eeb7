// libzip, opened on first use: it brings in libcrypto, whose loading costs
// every start of a host that reads no Office document.
#pragma once

#include <zip.h>

#include "util.h"

namespace scrivel {

#define SCRIVEL_ZIP_CALLS(X) \
  X(zip_open) X(zip_fdopen) X(zip_fopen) X(zip_fread) X(zip_fclose) X(zip_discard) X(zip_stat_init) X(zip_stat) \
  X(zip_name_locate)

struct ZipApi {
  SCRIVEL_ZIP_CALLS(SCRIVEL_DECLARE_CALL)
  bool ok = false;  // every call resolved
  ZipApi();
};

const ZipApi& ZipLib();

// Opens a package read-only, refusing anything but a regular file (see
// util::OpenRegularFile). Null on failure, with *reason set when the file was
// refused, else libzip's code in *error (as zip_open gives it).
zip* OpenZipPackage(const char* path, int* error, const char** reason);

}  // namespace scrivel
