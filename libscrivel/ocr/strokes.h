// A cheap look at a picture before the networks run: whether it shows
// strokes anywhere, as every line of text does.
#pragma once

#include <opencv2/core.hpp>

namespace ombrix::module::general_ocr {

// Levels a pixel must change by to count as a change between ink and
// background: text the recogniser reads contrasts far more.
constexpr int kStrokeContrast = 32;
// Changes between light and dark that a stretch of kStrokeSpan pixels holds
// across any line of text drawn at most kStrokeSpan / 2 pixels high: at the
// picture's own size two strokes, which even a word of two letters has
// ("il", "it", "to"); on the halved levels three, as shapes shrunk there
// into blobs would pass for two strokes.
constexpr int kStrokeChangesAtSize = 4;
constexpr int kStrokeChanges = 6;
constexpr int kStrokeSpan = 64;

// Whether a picture (8-bit, one to four channels, as the detector reads it)
// may hold a line of text: some row or column of it, in grey or in one of
// its colours, at its size or halved again and again (so that large type is
// seen at a height of at most kStrokeSpan / 2), changes between light and
// dark kStrokeChangesAtSize times (kStrokeChanges once halved) within
// kStrokeSpan pixels. One flat colour, gradients and smooth shapes (photo
// backgrounds, colour bands, charts' fills) do not; nothing the detector
// could read a line from is passed over.
bool ShowsStrokes(const cv::Mat& picture);

}  // namespace ombrix::module::general_ocr
