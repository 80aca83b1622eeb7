// Picture input conversion: caller pixels in any supported layout to an
// OpenCV picture in the layout and size asked for.
#pragma once

#include <opencv2/core.hpp>

#include "scrivel/general_ocr.h"

namespace ombrix {

enum PixelFormat : PixelFormatType { kRGBA = 0, kBGRA = 1, kBGR = 2, kRGB = 3, kNV12 = 4, kGray = 5 };

// OpenCV colour-conversion code between formats 0 to 3; -1 same layout,
// -2 when either format is above 3.
int GetColorConvertCode(int src, int dst);

// 0, -1 (bad description) or -7 (unsupported pair).
int CvtAndResize(const uint8_t* pixels, int src_fmt, int w, int h, int stride, cv::Mat* out, int dst_fmt, int tw,
                 int th, int interpolation);
int CvtAndResizeWithCache(const uint8_t* pixels, int src_fmt, int w, int h, int stride, cv::Mat* out, int dst_fmt,
                          int tw, int th, int interpolation, cv::Mat* cache);

// NV12 to formats 0 to 3, nearest-neighbour; out rows are tw * (4 or 3) bytes.
void yuv_cvt_resize_nn(const uint8_t* luma, const uint8_t* chroma, uint8_t* out, int luma_stride, int chroma_stride,
                       int w, int h, int tw, int th, int dst_fmt);

}  // namespace ombrix
