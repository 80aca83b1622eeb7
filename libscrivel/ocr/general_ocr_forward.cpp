// libscrivel.so's OCR handle functions: each forwards to the OCR module,
// which is loaded on the first call (ocr/ocr_loader.h). Without the module,
// every call answers -1 (not initialised), and a handle is never made.
#include <dlfcn.h>

#include "ocr/ocr_loader.h"
#include "scrivel/general_ocr.h"

namespace {

constexpr int32_t kNotInitialised = -1;

template <typename F>
F Forward(const char* name) {
  F fn = nullptr;
  (void)scrivel::util::Resolve(scrivel::OcrModule(nullptr), name, fn);  // a missing one answers kNotInitialised
  return fn;
}

}  // namespace

#define SCRIVEL_FORWARD(name, params, args)                                  \
  SCRIVEL_API int32_t name params {                                          \
    static const auto fn = Forward<decltype(&name)>(#name);                  \
    return fn != nullptr ? fn args : kNotInitialised;                        \
  }

SCRIVEL_FORWARD(GeneralOCR_CreateHandle, (void** handle), (handle))
SCRIVEL_FORWARD(GeneralOCR_LoadModel, (void* handle, GeneralOCRModelType type, const char* path), (handle, type, path))
SCRIVEL_FORWARD(GeneralOCR_LoadModelFromBuff,
                (void* handle, GeneralOCRModelType type, const uint8_t* data, int32_t length),
                (handle, type, data, length))
SCRIVEL_FORWARD(GeneralOCR_LoadQuessa, (void* handle, GeneralOCRModelType type, const char* path), (handle, type, path))
SCRIVEL_FORWARD(GeneralOCR_SetParamF, (void* handle, GeneralOCRParamType type, float value), (handle, type, value))
SCRIVEL_FORWARD(GeneralOCR_SetParamS, (void* handle, GeneralOCRParamType type, const char* value), (handle, type, value))
SCRIVEL_FORWARD(GeneralOCR_DO, (void* handle, GeneralOCRArgs* args, GeneralOCRRet* ret), (handle, args, ret))
SCRIVEL_FORWARD(GeneralOCR_ReleaseHandle, (void* handle), (handle))
SCRIVEL_FORWARD(GeneralOCR_DbgPretty, (void* handle), (handle))
