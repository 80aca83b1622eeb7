#include "zip_api.h"

namespace scrivel {

ZipApi::ZipApi() {
  void* lib = util::OpenLibrary({"libzip.so.4", "libzip.so"});
  ok = lib != nullptr;
  SCRIVEL_ZIP_CALLS(SCRIVEL_RESOLVE_CALL)
}

const ZipApi& ZipLib() {
  static const ZipApi api;
  return api;
}

}  // namespace scrivel
