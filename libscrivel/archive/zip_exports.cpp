// The ZIP_ handle interface: plain functions over C7ZipParser, logging to
// standard error.
#include <cstring>
#include <memory>

#include "archive/archive_reader.h"
#include "archive/archive_settings.h"
#include "scrivel/scrivel.h"

namespace {

// The reader holds a raw pointer to the logger. Members are destroyed in reverse order, so the
// logger must stay declared first to outlive the reader.
struct ZipHandle {
  std::unique_ptr<scrivel::StdLogger> logger;
  std::unique_ptr<scrivel::C7ZipParser> reader;
};

// The handle must be a live one from ZIP_OpenFile; it is dereferenced without a null test.
scrivel::C7ZipParser* Reader(void* handle) { return static_cast<ZipHandle*>(handle)->reader.get(); }

}  // namespace

SCRIVEL_API void* ZIP_OpenFile(const char* path) {
  if (path == nullptr) return nullptr;
  try {
    auto handle = std::make_unique<ZipHandle>();
    handle->logger = std::make_unique<scrivel::StdLogger>();
    handle->reader =
        std::make_unique<scrivel::C7ZipParser>(handle->logger.get(), scrivel::GetArchiveSettings().plugin_path);
    if (!handle->reader->Parse7Zip(path)) {
      handle->reader.reset();  // the reader goes before its logger
      return nullptr;
    }
    // Ownership passes to the caller, who gives it back through ZIP_CloseFile. All failures,
    // exceptions included, yield null instead.
    return handle.release();
  } catch (...) {
    return nullptr;
  }
}

// Null is accepted and ignored. The handle is deleted here, so it must not be used or closed
// again.
SCRIVEL_API void ZIP_CloseFile(void* handle) {
  if (handle == nullptr) return;
  auto* h = static_cast<ZipHandle*>(handle);
  h->reader.reset();
  h->logger.reset();
  delete h;
}

// The calls below reach the plug-in and allocate: none lets an exception
// cross into its caller.
SCRIVEL_API uint32_t ZIP_GetItemCount(void* handle) {
  return scrivel::util::Guarded("ZIP_GetItemCount", nullptr, uint32_t{0}, [&] { return Reader(handle)->GetItemCount(); });
}

// A null buffer asks for the size with the terminator; a successful copy returns the length
// without it. For "a.txt" that is 6 for the query, 0 with a size of 5, and 5 with a size of 6. The
// name is never cut short.
SCRIVEL_API uint32_t ZIP_GetItemFileName(void* handle, int index, char* buffer, uint32_t size) {
  return scrivel::util::Guarded("ZIP_GetItemFileName", nullptr, uint32_t{0}, [&]() -> uint32_t {
    std::filesystem::path name;
    bool folder = false, encrypted = false, password = false;
    if (!Reader(handle)->GetItemProp(index, name, folder, encrypted, password)) return 0;
    // last_path() is read right after GetItemProp for the same index, so the two calls must stay
    // together and in this order.
    const std::string& utf8 = Reader(handle)->last_path();
    auto needed = static_cast<uint32_t>(utf8.size() + 1);
    if (buffer == nullptr) return needed;
    if (size < needed) return 0;
    std::memcpy(buffer, utf8.c_str(), needed);
    return needed - 1;
  });
}

SCRIVEL_API bool ZIP_GetItemProp(void* handle, int index, bool* is_folder, bool* is_encrypted) {
  return scrivel::util::Guarded("ZIP_GetItemProp", nullptr, false, [&] {
    std::filesystem::path name;
    bool folder = false, encrypted = false, password = false;
    if (!Reader(handle)->GetItemProp(index, name, folder, encrypted, password)) return false;
    if (is_folder != nullptr) *is_folder = folder;
    // Either flag from the reader counts as encrypted. Both output pointers are optional.
    if (is_encrypted != nullptr) *is_encrypted = encrypted || password;
    return true;
  });
}

SCRIVEL_API bool ZIP_Extract(void* handle, int index, const char* path) {
  if (path == nullptr) return false;
  // The same cap as for members read as text: a bomb stops here too.
  return scrivel::util::Guarded("ZIP_Extract", nullptr, false, [&] {
    // Only success or failure crosses this interface; the other fields of the result are dropped.
    return Reader(handle)->ExtractArchiveFile(index, path, scrivel::GetArchiveSettings().member_limit).ok;
  });
}
