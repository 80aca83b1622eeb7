// The OCR module's exported handle functions.
#include <new>

#include "ocr/module_handler.h"
#include "ocr/ocr_log.h"

using ombrix::module::general_ocr::ModuleHandler;

namespace {
ModuleHandler* H(void* handle) { return static_cast<ModuleHandler*>(handle); }
constexpr int32_t kNullHandle = -108;
}  // namespace

SCRIVEL_API int32_t GeneralOCR_CreateHandle(void** handle) {
  if (handle == nullptr) return kNullHandle;
  auto* h = new (std::nothrow) ModuleHandler();
  if (h == nullptr) return -103;
  *handle = h;
  return 0;
}

SCRIVEL_API int32_t GeneralOCR_LoadModel(void* handle, GeneralOCRModelType type, const char* path) {
  return handle ? H(handle)->LoadModel(type, path) : kNullHandle;
}

SCRIVEL_API int32_t GeneralOCR_LoadModelFromBuff(void* handle, GeneralOCRModelType type, const uint8_t* data,
                                                 int32_t length) {
  return handle ? H(handle)->LoadModelFromBuff(type, data, length) : kNullHandle;
}

SCRIVEL_API int32_t GeneralOCR_LoadQuessa(void* handle, GeneralOCRModelType type, const char* path) {
  return handle ? H(handle)->LoadQuessaModel(type, path) : kNullHandle;
}

SCRIVEL_API int32_t GeneralOCR_SetParamF(void* handle, GeneralOCRParamType type, float value) {
  return handle ? H(handle)->SetParamF(type, value) : kNullHandle;
}

SCRIVEL_API int32_t GeneralOCR_SetParamS(void* handle, GeneralOCRParamType type, const char* value) {
  return handle ? H(handle)->SetParamS(type, value) : kNullHandle;
}

SCRIVEL_API int32_t GeneralOCR_DO(void* handle, GeneralOCRArgs* args, GeneralOCRRet* ret) {
  return handle ? H(handle)->Do(args, ret) : kNullHandle;
}

SCRIVEL_API int32_t GeneralOCR_ReleaseHandle(void* handle) {
  if (handle == nullptr) return kNullHandle;
  delete H(handle);
  return 0;
}

SCRIVEL_API int32_t GeneralOCR_DbgPretty(void* handle) {
  if (handle == nullptr) return kNullHandle;
  H(handle)->DbgPrint();
  return 0;
}
