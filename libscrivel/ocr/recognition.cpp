// Line orientation and recognition, the character table and greedy CTC.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <opencv2/imgproc.hpp>

#include "ocr/module_handler.h"
#include "ocr/ocr_log.h"

namespace ombrix::module::general_ocr {

extern const uint32_t kCharList[];
extern const size_t kCharListSize;

std::string UnicodeToUTF8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    uint32_t v = c;
    if (v < 0x80) {
      out += static_cast<char>(v);
      continue;
    }
    int extra = v < 0x800 ? 1 : v < 0x10000 ? 2 : v < 0x200000 ? 3 : v < 0x4000000 ? 4 : 5;
    static const uint8_t lead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    out += static_cast<char>(lead[extra] | (v >> (6 * extra)));
    for (int k = extra - 1; k >= 0; --k) out += static_cast<char>(0x80 | ((v >> (6 * k)) & 0x3F));
  }
  return out;
}

// Class 0 the blank, 1 a space, then the character list in its order.
void ModuleHandler::initTable() {
  table_.clear();
  table_.reserve(kCharListSize + 2);
  table_.emplace_back();
  table_.emplace_back(" ");
  for (size_t k = 0; k < kCharListSize; ++k) table_.push_back(UnicodeToUTF8(std::u32string(1, kCharList[k])));
  OMBRIX_LOG("load chn table: %d char finish\n", static_cast<int>(table_.size()));
}

// The network was trained with the blank first, the list next and the space
// last; the table keeps the space second.
const std::string* ModuleHandler::ClassText(int cls) const {
  int list = static_cast<int>(table_.size()) - 2;
  if (cls == 0) return &table_[0];
  if (cls >= 1 && cls <= list) return &table_[cls + 1];
  if (cls == list + 1) return &table_[1];
  return nullptr;
}

std::vector<int> GreedyDecode(const float* scores, int64_t steps, int classes) {
  std::vector<int> out;
  for (const DecodedChar& c : GreedyDecodeSteps(scores, steps, classes)) out.push_back(c.cls);
  return out;
}

namespace {

// The first index of the largest score, as std::max_element finds it, but
// with the largest value found eight lanes at a time (a step holds some
// 6,600 classes, and a line a few hundred steps).
int FirstBest(const float* row, int classes) {
  constexpr int kLanes = 8;
  if (classes < kLanes) return static_cast<int>(std::max_element(row, row + classes) - row);
  // Every lane starts from the first score, as the plain search does: a NaN
  // met later never enters a lane (it compares false) to hide what follows it.
  float lane[kLanes];
  std::fill_n(lane, kLanes, row[0]);
  int i = 0;
  for (; i + kLanes <= classes; i += kLanes) {
    for (int j = 0; j < kLanes; ++j) lane[j] = lane[j] < row[i + j] ? row[i + j] : lane[j];
  }
  float top = *std::max_element(lane, lane + kLanes);
  for (; i < classes; ++i) top = top < row[i] ? row[i] : top;
  for (int k = 0; k < classes; ++k) {
    if (row[k] == top) return k;
  }
  // A NaN among the scores: the plain search decides.
  return static_cast<int>(std::max_element(row, row + classes) - row);
}

}  // namespace

std::vector<DecodedChar> GreedyDecodeSteps(const float* scores, int64_t steps, int classes) {
  std::vector<DecodedChar> out;
  int previous = -1;
  for (int64_t t = 0; t < steps; ++t) {
    const float* row = scores + t * classes;
    int best = FirstBest(row, classes);
    if (best != 0 && best == previous) out.back().last = t;
    if (best != 0 && best != previous) out.push_back({best, t, t});
    previous = best;
  }
  return out;
}

int ModuleHandler::orient_forward(const cv::Mat& strip) {
  cv::Mat canvas(kStripHeight, 320, CV_8UC3, cv::Scalar(255, 255, 255));
  int cols = std::min(strip.cols, 320), rows = std::min(strip.rows, kStripHeight);
  strip(cv::Rect(0, 0, cols, rows)).copyTo(canvas(cv::Rect(0, 0, cols, rows)));
  const uint8_t* src = canvas.ptr<uint8_t>(0);
  const int64_t total = int64_t{kStripHeight} * 320 * 3;
  std::vector<QUESSA::Tensor> out;
  bool ok = RunEngine(
      engine_orient_.get(), "engine_orient_", false, 0, 0,
      [&](float* x, int64_t n) {
        n = std::min(n, total);
        for (int64_t i = 0; i < n; ++i) x[i] = src[i];
      },
      &out);
  if (!ok) return -1;
  if (out[0].GetDataCount() < 2) {
    OMBRIX_LOG("orientation output of %lld values\n", static_cast<long long>(out[0].GetDataCount()));
    return -1;
  }
  return out[0].data[0] < out[0].data[1] ? 1 : 0;
}

std::vector<ColumnRun> BlankRuns(const cv::Mat& canvas) {
  cv::Mat gray;
  cv::cvtColor(canvas, gray, cv::COLOR_BGR2GRAY);
  // The background is the commonest level: light or dark alike.
  int histogram[256] = {};
  for (int y = 0; y < gray.rows; ++y) {
    const uint8_t* row = gray.ptr<uint8_t>(y);
    for (int x = 0; x < gray.cols; ++x) ++histogram[row[x]];
  }
  const int background = static_cast<int>(std::max_element(histogram, histogram + 256) - histogram);
  std::vector<bool> ink(static_cast<size_t>(gray.cols), false);
  for (int y = 0; y < gray.rows; ++y) {
    const uint8_t* row = gray.ptr<uint8_t>(y);
    for (int x = 0; x < gray.cols; ++x) {
      if (std::abs(int{row[x]} - background) > kInkContrast) ink[static_cast<size_t>(x)] = true;
    }
  }
  std::vector<ColumnRun> runs;
  int first_ink = -1;
  for (int x = 0; x < gray.cols; ++x) {
    if (!ink[static_cast<size_t>(x)]) continue;
    if (first_ink >= 0 && x > first_ink + 1) runs.push_back({first_ink + 1, x});
    first_ink = x;
  }
  return runs;
}

namespace {

// Latin letters, digits and punctuation: the text whose words need spaces.
bool IsAsciiText(const std::string* s) {
  return s != nullptr && s->size() == 1 && (*s)[0] > ' ' && static_cast<unsigned char>((*s)[0]) < 0x7F;
}

}  // namespace

std::string JoinWords(const std::vector<DecodedChar>& chars, const std::vector<ColumnRun>& blank, int rows, int cols,
                      int64_t steps, const std::function<const std::string*(int)>& text_of) {
  // A word gap is far wider than the gaps between letters: more than 3/16 of
  // the strip's height (a capital I of a serif face leaves that much before
  // its next letter), and more than twice the middle gap of a line.
  std::vector<int> widths;
  for (const ColumnRun& r : blank) widths.push_back(r.end - r.begin);
  int middle = 0;
  // A few gaps tell nothing of the letters' own: the height alone decides.
  if (widths.size() >= 4) {
    std::nth_element(widths.begin(), widths.begin() + static_cast<std::ptrdiff_t>(widths.size() / 2), widths.end());
    middle = widths[widths.size() / 2];
  }
  const int word_gap = std::max(rows * 3 / 16, 2 * middle) + 1;
  const double step_width = steps > 0 ? static_cast<double>(cols) / static_cast<double>(steps) : 0;
  auto gap_between = [&](const DecodedChar& a, const DecodedChar& b) {
    const double left = (static_cast<double>(a.last) + 0.5) * step_width;
    const double right = (static_cast<double>(b.first) + 0.5) * step_width;
    for (const ColumnRun& r : blank) {
      const double centre = (r.begin + r.end) / 2.0;
      if (r.end - r.begin >= word_gap && centre > left && centre < right) return true;
    }
    return false;
  };
  std::string out;
  const std::string* previous = nullptr;
  for (size_t i = 0; i < chars.size(); ++i) {
    // A class beyond the table is no character we know.
    const std::string* s = text_of(chars[i].cls);
    if (s == nullptr) continue;
    // Where the model emitted no space, the strip's own gap shows the word end.
    if (i > 0 && IsAsciiText(previous) && IsAsciiText(s) && gap_between(chars[i - 1], chars[i])) out += ' ';
    out += *s;
    previous = s;
  }
  return out;
}

bool ModuleHandler::rec_forward(const cv::Mat& canvas, std::string* text) {
  text->clear();
  cv::Mat pixels = canvas.isContinuous() ? canvas : canvas.clone();
  const uint8_t* src = pixels.ptr<uint8_t>(0);
  const int64_t total = int64_t{pixels.rows} * pixels.cols * 3;
  std::vector<QUESSA::Tensor> out;
  bool ok = RunEngine(
      engine_rec_.get(), "engine_rec_", true, pixels.rows, pixels.cols,
      [&](float* x, int64_t n) {
        n = std::min(n, total);
        for (int64_t i = 0; i < n; ++i) x[i] = src[i];
      },
      &out);
  if (!ok) return false;
  int classes = out[0].InnerDim();
  if (classes <= 0) return false;
  int64_t steps = out[0].GetDataCount() / classes;
  const std::vector<DecodedChar> chars = GreedyDecodeSteps(out[0].data, steps, classes);
  *text = JoinWords(chars, BlankRuns(pixels), pixels.rows, pixels.cols, steps,
                    [this](int cls) { return ClassText(cls); });
  return true;
}

}  // namespace ombrix::module::general_ocr
