// The OCR module's handle interface: create a handler, load its three
// networks, recognise the text lines of a picture held in memory as pixels.
// Results are signed codes: 0 success, -1 not initialised or bad picture
// description, -5 model file missing or unusable, -7 unsupported pixel
// format conversion, -103 no memory for the handler, -108 null handle,
// -113 string parameter refused. Diagnostics go to standard error, each
// beginning with "OMBRIX_E_LOG ".
#pragma once

#include <cstdint>

#ifndef SCRIVEL_API
#define SCRIVEL_API extern "C" __attribute__((visibility("default")))
#endif

// Pixel layouts: 0 RGBA, 1 BGRA, 2 BGR, 3 RGB, 4 NV12, 5 grey.
typedef int32_t PixelFormatType;
typedef int32_t ScreenOrient;
// 1 detection, 2 recognition, 3 orientation, 4 character table.
typedef int32_t GeneralOCRModelType;
typedef int32_t GeneralOCRParamType;

struct ModuleBaseArgs {
  uint8_t* pixels;
  PixelFormatType format;
  int32_t width;
  int32_t height;
  int32_t stride;
  ScreenOrient orient;
};

struct GeneralOCRArgs {
  ModuleBaseArgs base;
  int32_t det_size;  // side of the square detection input, at least 32
};

constexpr int kGeneralOCRMaxItems = 200;
constexpr int kGeneralOCRTextSize = 200;

struct GeneralOCRItem {
  int32_t points[8];  // x0, y0 ... x3, y3; the first edge runs along the text
  int32_t valid;
  char text[kGeneralOCRTextSize];
};

// Items are written bottom line first: a reader that takes them from the
// last index down gets them in reading order.
struct GeneralOCRRet {
  int32_t count;
  GeneralOCRItem items[kGeneralOCRMaxItems];
};

SCRIVEL_API int32_t GeneralOCR_CreateHandle(void** handle);
SCRIVEL_API int32_t GeneralOCR_LoadModel(void* handle, GeneralOCRModelType type, const char* path);
SCRIVEL_API int32_t GeneralOCR_LoadModelFromBuff(void* handle, GeneralOCRModelType type, const uint8_t* data,
                                                 int32_t length);
SCRIVEL_API int32_t GeneralOCR_LoadQuessa(void* handle, GeneralOCRModelType type, const char* path);
SCRIVEL_API int32_t GeneralOCR_SetParamF(void* handle, GeneralOCRParamType type, float value);
SCRIVEL_API int32_t GeneralOCR_SetParamS(void* handle, GeneralOCRParamType type, const char* value);
SCRIVEL_API int32_t GeneralOCR_DO(void* handle, GeneralOCRArgs* args, GeneralOCRRet* ret);
SCRIVEL_API int32_t GeneralOCR_ReleaseHandle(void* handle);
SCRIVEL_API int32_t GeneralOCR_DbgPretty(void* handle);
