#include "ocr/strokes.h"

#include <algorithm>
#include <cstddef>
#include <vector>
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

// One channel, at its size and halved while a line of the largest type
// could still be taller than the span: type of height h shows its strokes
// at the level where h <= span / 2.
bool ChannelShowsStrokes(cv::Mat grey) {
  for (int need = kStrokeChangesAtSize;; need = kStrokeChanges) {
    if (LevelShowsStrokes(grey, need)) return true;
    if (std::min(grey.rows, grey.cols) < kStrokeSpan / 2) return false;
    cv::Mat half;
    cv::resize(grey, half, cv::Size((grey.cols + 1) / 2, (grey.rows + 1) / 2), 0, 0, cv::INTER_AREA);
    grey = half;
  }
}

}  // namespace

bool ShowsStrokes(const cv::Mat& picture) {
  if (picture.empty() || picture.depth() != CV_8U) return true;  // not ours to judge
  const int channels = picture.channels();
  if (channels == 1) return ChannelShowsStrokes(picture);
  if (channels != 3 && channels != 4) return true;
  cv::Mat grey;
  cv::cvtColor(picture, grey, channels == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY);
  if (ChannelShowsStrokes(grey)) return true;
  // Ink of another colour as light as its ground (red on green, blue on
  // black) contrasts in the colours the detector reads, not in grey.
  std::vector<cv::Mat> colours;
  cv::split(picture, colours);
  for (int c = 0; c < 3; ++c) {
    if (ChannelShowsStrokes(colours[static_cast<size_t>(c)])) return true;
  }
  return false;
}

}  // namespace ombrix::module::general_ocr
