#include "ocr/strokes.h"

#include <algorithm>
#include <cstddef>
#include <opencv2/imgproc.hpp>

namespace ombrix::module::general_ocr {
namespace {

// Whether n pixels in a row change between light and dark (by
// kStrokeContrast from the last extreme) need times (at most
// kStrokeChanges) within kStrokeSpan pixels.
bool StrokeRun(const uint8_t* p, int n, int need) {
  int at[kStrokeChanges];  // where the last changes were, a ring
  int changes = 0;
  int dir = 0;  // +1 rising since the last change, -1 falling, 0 none yet
  int hi = p[0], lo = p[0];
  for (int i = 1; i < n; ++i) {
    const int v = p[i];
    bool change = false;
    if (dir != -1 && hi - v >= kStrokeContrast) {
      dir = -1, change = true;
    } else if (dir != 1 && v - lo >= kStrokeContrast) {
      dir = 1, change = true;
    }
    if (change) {
      hi = lo = v;
      at[changes % kStrokeChanges] = i;
      ++changes;
      // The oldest of the last need changes.
      if (changes >= need && i - at[(changes - need) % kStrokeChanges] <= kStrokeSpan) return true;
    } else {
      hi = std::max(hi, v), lo = std::min(lo, v);
    }
  }
  return false;
}

bool RowsShowStrokes(const cv::Mat& grey, int need) {
  for (int y = 0; y < grey.rows; ++y) {
    if (StrokeRun(grey.ptr<uint8_t>(y), grey.cols, need)) return true;
  }
  return false;
}

// Columns are read as the rows of the transposed picture: in memory order.
bool LevelShowsStrokes(const cv::Mat& grey, int need) {
  if (RowsShowStrokes(grey, need)) return true;
  cv::Mat turned;
  cv::transpose(grey, turned);
  return RowsShowStrokes(turned, need);
}

}  // namespace

bool ShowsStrokes(const cv::Mat& picture) {
  if (picture.empty() || picture.depth() != CV_8U) return true;  // not ours to judge
  cv::Mat grey;
  switch (picture.channels()) {
    case 1: grey = picture; break;
    case 3: cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY); break;
    case 4: cv::cvtColor(picture, grey, cv::COLOR_BGRA2GRAY); break;
    default: return true;
  }
  // Halved while a line of the largest type could still be taller than the
  // span: type of height h shows its strokes at the level where h <= span / 2.
  for (int need = kStrokeChangesAtSize;; need = kStrokeChanges) {
    if (LevelShowsStrokes(grey, need)) return true;
    if (std::min(grey.rows, grey.cols) < kStrokeSpan / 2) return false;
    cv::Mat half;
    cv::resize(grey, half, cv::Size((grey.cols + 1) / 2, (grey.rows + 1) / 2), 0, 0, cv::INTER_AREA);
    grey = half;
  }
}

}  // namespace ombrix::module::general_ocr
