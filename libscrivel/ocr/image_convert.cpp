/*
 * Resizes a caller's raw pixel buffer to a target size and changes its channel order. Both entry
 * points share one path, which splits on the source format. NV12 is sampled and converted pixel by
 * pixel in yuv_cvt_resize_nn, ignoring the interpolation and cache arguments. The packed formats
 * go through OpenCV, resized first and recoloured second, so the colour step runs on the target's
 * pixel count.
 */
#include "ocr/image_convert.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "ocr/ocr_log.h"

namespace ombrix {
namespace {

int Channels(int fmt) { return fmt == kRGBA || fmt == kBGRA ? 4 : 3; }

// The clamp comes before the cast because chroma terms push sums outside a byte: 255 + 1.4 * 100 =
// 395 becomes 255, and -0.5 rounds to -1 and becomes 0.
uint8_t Clamp255(double v) {
  // Nearest integer, halves away from zero, then clamped.
  double r = v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
  return static_cast<uint8_t>(std::min(255.0, std::max(0.0, r)));
}

}  // namespace

int GetColorConvertCode(int src, int dst) {
  // Rows are the source and columns the destination, both in PixelFormat order 0 to 3, so
  // renumbering the enum means reordering this table.
  static const int table[4][4] = {
      {-1, cv::COLOR_RGBA2BGRA, cv::COLOR_RGBA2BGR, cv::COLOR_RGBA2RGB},
      {cv::COLOR_BGRA2RGBA, -1, cv::COLOR_BGRA2BGR, cv::COLOR_BGRA2RGB},
      {cv::COLOR_BGR2RGBA, cv::COLOR_BGR2BGRA, -1, cv::COLOR_BGR2RGB},
      {cv::COLOR_RGB2RGBA, cv::COLOR_RGB2BGRA, cv::COLOR_RGB2BGR, -1},
  };
  if (src < 0 || dst < 0 || src > 3 || dst > 3) return -2;
  return table[src][dst];
}

int CvtAndResize(const uint8_t* pixels, int src_fmt, int w, int h, int stride, cv::Mat* out, int dst_fmt, int tw,
                 int th, int interpolation) {
  return CvtAndResizeWithCache(pixels, src_fmt, w, h, stride, out, dst_fmt, tw, th, interpolation, nullptr);
}

int CvtAndResizeWithCache(const uint8_t* pixels, int src_fmt, int w, int h, int stride, cv::Mat* out, int dst_fmt,
                          int tw, int th, int interpolation, cv::Mat* cache) {
  // Negative sizes are as wrong as zero ones; a stride shorter than a row
  // would read past the caller's rows.
  if (pixels == nullptr || w <= 0 || h <= 0 || stride <= 0 || tw <= 0 || th <= 0) {
    OMBRIX_LOG("input data is not correct\n");
    return -1;
  }
  if (src_fmt == kNV12) {
    if (dst_fmt < 0 || dst_fmt > 3) {
      OMBRIX_LOG("Format conversion not supported yet, src_fmt: %d, dst_: %d", src_fmt, dst_fmt);
      return 0;
    }
    if (stride < w) {
      OMBRIX_LOG("input data is not correct\n");
      return -1;
    }
    int type = Channels(dst_fmt) == 4 ? CV_8UC4 : CV_8UC3;
    if (out->empty()) out->create(th, tw, type);
    // A picture the caller already allocated is written in place, so it must match exactly. It
    // must also be continuous, since the writer steps tw * channels bytes per row and knows
    // nothing of the Mat's own step.
    if (out->rows != th || out->cols != tw || out->type() != type || !out->isContinuous()) return -1;
    yuv_cvt_resize_nn(pixels, pixels + static_cast<size_t>(h) * stride, out->data, stride, stride, w, h, tw, th,
                      dst_fmt);
    return 0;
  }
  int code = GetColorConvertCode(src_fmt, dst_fmt);
  if (code == -2) {
    OMBRIX_LOG("Format conversion not supported yet, src_fmt: %d, dst_: %d", src_fmt, dst_fmt);
    return -7;
  }
  int channels = Channels(src_fmt);
  if (stride < w * channels) {
    OMBRIX_LOG("input data is not correct\n");
    return -1;
  }
  // Wraps the caller's pixels without copying; the const_cast holds because the view is only ever
  // a resize source.
  cv::Mat view(h, w, channels == 4 ? CV_8UC4 : CV_8UC3, const_cast<uint8_t*>(pixels), static_cast<size_t>(stride));
  if (code == -1) {
    cv::resize(view, *out, cv::Size(tw, th), 0, 0, interpolation);
    return 0;
  }
  // The cache keeps the resized picture in the source layout, so repeated calls with the same size
  // and type reuse its allocation.
  if (cache != nullptr) {
    cv::resize(view, *cache, cv::Size(tw, th), 0, 0, interpolation);
    cv::cvtColor(*cache, *out, code);
  } else {
    cv::resize(view, *out, cv::Size(tw, th), 0, 0, interpolation);
    cv::cvtColor(*out, *out, code);
  }
  return 0;
}

void yuv_cvt_resize_nn(const uint8_t* luma, const uint8_t* chroma, uint8_t* out, int luma_stride, int chroma_stride,
                       int w, int h, int tw, int th, int dst_fmt) {
  int channels = Channels(dst_fmt);
  for (int i = 0; i < th; ++i) {
    // Samples at pixel centres: with h = 4 and th = 2, rows 0 and 1 read source rows 1 and 3.
    int sy = std::min(h - 1, static_cast<int>(std::floor((i + 0.5) * h / th)));
    uint8_t* row = out + static_cast<size_t>(i) * tw * channels;
    for (int j = 0; j < tw; ++j) {
      int sx = std::min(w - 1, static_cast<int>(std::floor((j + 0.5) * w / tw)));
      double y = luma[static_cast<size_t>(sy) * luma_stride + sx];
      // Each 2x2 luma block shares one U, V byte pair: sx = 7, sy = 5 reads chroma row 2, bytes 6
      // and 7.
      const uint8_t* uv = chroma + static_cast<size_t>(sy / 2) * chroma_stride + (sx & ~1);
      double u = uv[0] - 128.0, v = uv[1] - 128.0;
      uint8_t r = Clamp255(y + 1.4 * v);
      uint8_t g = Clamp255(y - 0.343 * u - 0.711 * v);
      uint8_t b = Clamp255(y + 1.765 * u);
      uint8_t* p = row + j * channels;
      switch (dst_fmt) {
        case kRGBA: p[0] = r, p[1] = g, p[2] = b, p[3] = 255; break;
        case kBGRA: p[0] = b, p[1] = g, p[2] = r, p[3] = 255; break;
        case kBGR: p[0] = b, p[1] = g, p[2] = r; break;
        default: p[0] = r, p[1] = g, p[2] = b; break;
      }
    }
  }
}

}  // namespace ombrix
