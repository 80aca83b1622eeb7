// The OCR module's exported handle functions.
#include <new>

#include "ocr/module_handler.h"
#include "ocr/ocr_log.h"

using ombrix::module::general_ocr::ModuleHandler;

namespace {
// An unchecked cast: the pointer must come from GeneralOCR_CreateHandle and not have been
// released. Only null is caught, in Guarded.
ModuleHandler* H(void* handle) { return static_cast<ModuleHandler*>(handle); }
constexpr int32_t kNullHandle = -108;
constexpr int32_t kNoMemory = -103;
constexpr int32_t kFailed = -1;

// No exception leaves the module: a caller in C, or in another library,
// cannot catch it. Memory running out while models load or a handler is
// built answers -103; anything else -1.
template <typename F>
int32_t Guarded(void* handle, F body) {
  if (handle == nullptr) return kNullHandle;
  try {
    // The body's code is passed on unchanged. A -1 may therefore be the handler's own answer or an
    // exception caught below.
    return body(H(handle));
  } catch (const std::bad_alloc&) {
    // Must stand before the catch-all, which would otherwise turn running out of memory into -1.
    return kNoMemory;
  } catch (...) {
    return kFailed;
  }
}
}  // namespace

// The new handler is stored only once its constructor has finished. On -103 or -1 the caller's
// variable keeps its earlier value, so the code has to be checked before the handle is used.
SCRIVEL_API int32_t GeneralOCR_CreateHandle(void** handle) {
  if (handle == nullptr) return kNullHandle;
  try {
    *handle = new ModuleHandler();
    return 0;
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  } catch (...) {
    return kFailed;
  }
}

SCRIVEL_API int32_t GeneralOCR_LoadModel(void* handle, GeneralOCRModelType type, const char* path) {
  return Guarded(handle, [&](ModuleHandler* h) { return h->LoadModel(type, path); });
}

SCRIVEL_API int32_t GeneralOCR_LoadModelFromBuff(void* handle, GeneralOCRModelType type, const uint8_t* data,
                                                 int32_t length) {
  return Guarded(handle, [&](ModuleHandler* h) { return h->LoadModelFromBuff(type, data, length); });
}

SCRIVEL_API int32_t GeneralOCR_LoadQuessa(void* handle, GeneralOCRModelType type, const char* path) {
  return Guarded(handle, [&](ModuleHandler* h) { return h->LoadQuessaModel(type, path); });
}

SCRIVEL_API int32_t GeneralOCR_SetParamF(void* handle, GeneralOCRParamType type, float value) {
  return Guarded(handle, [&](ModuleHandler* h) { return h->SetParamF(type, value); });
}

SCRIVEL_API int32_t GeneralOCR_SetParamS(void* handle, GeneralOCRParamType type, const char* value) {
  return Guarded(handle, [&](ModuleHandler* h) { return h->SetParamS(type, value); });
}

SCRIVEL_API int32_t GeneralOCR_DO(void* handle, GeneralOCRArgs* args, GeneralOCRRet* ret) {
  return Guarded(handle, [&](ModuleHandler* h) { return h->Do(args, ret); });
}

// The caller's pointer is left dangling after a 0, so it must not be used or released again. Null
// is not a silent no-op here: it answers -108.
SCRIVEL_API int32_t GeneralOCR_ReleaseHandle(void* handle) {
  return Guarded(handle, [](ModuleHandler* h) {
    delete h;
    return 0;
  });
}

// The lambda supplies the 0 itself, since Guarded needs a code to return and DbgPrint's result is
// not used.
SCRIVEL_API int32_t GeneralOCR_DbgPretty(void* handle) {
  return Guarded(handle, [](ModuleHandler* h) {
    h->DbgPrint();
    return 0;
  });
}
