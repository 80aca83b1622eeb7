// Text detection: the detection network's maps, line regions grown from
// their kernels, and straightened strips of the kept lines.
#include <algorithm>
#include <cmath>
#include <deque>
#include <opencv2/imgproc.hpp>

#include "ocr/module_handler.h"
#include "ocr/ocr_log.h"

namespace ombrix::module::general_ocr {
namespace {

// Works on the magnitude, so halves move away from zero on both sides: 2.5 gives 3 and -2.5 gives
// -3.
int RoundHalfAway(float v) { return static_cast<int>(v < 0 ? -std::floor(-v + 0.5f) : std::floor(v + 0.5f)); }

// Rounds down, with 32 as the floor: 100 gives 96, while 20 and 0 give 32.
int ToMultipleOf32(int v) { return v <= 31 ? 32 : v / 32 * 32; }

}  // namespace

// f is height over width. A picture relatively taller than h by w takes the full h and derives its
// width; any other takes the full w and derives its height. With h = w = 640, 720 rows by 1280
// columns give f = 0.5625 and a height of 360, cut to 352. Only the derived side goes through
// ToMultipleOf32.
cv::Size ScaledSize(int rows, int cols, int h, int w) {
  float f = float(rows) / float(cols);
  int sw, sh;
  if (f >= float(h) / float(w)) {
    sh = h;
    sw = ToMultipleOf32(RoundHalfAway(float(h) / f));
  } else {
    sw = w;
    sh = ToMultipleOf32(RoundHalfAway(f * float(w)));
  }
  return {sw, sh};
}

// Leaves two maps and two masks in results, text first and kernel second, the order
// growing_text_line reads. The ratios are scaled size over picture size, one per axis because the
// cut to a multiple of 32 changes the aspect slightly. A false return leaves the entries in
// results as they were, but the ratios are already written.
bool ModuleHandler::det_forward(const cv::Mat& img, float* ratio_h, float* ratio_w, DetResults* results,
                                const cv::Mat* given) {
  cv::Size scaled = ScaledSize(img.rows, img.cols, det_img_h_, det_img_w_);
  // The network reads the scaled picture alone, not a square canvas around
  // it: it is convolutional, and a wide logo or a label then costs its own
  // pixels, not a whole square's.
  const int H = scaled.height, W = scaled.width;
  cv::Mat resized;
  try {
    // A picture the caller has already scaled is used only if its size and type match exactly;
    // otherwise img is scaled here.
    if (given != nullptr && given->size() == scaled && given->type() == img.type()) {
      resized = *given;
    } else {
      cv::resize(img, resized, scaled, 0, 0, cv::INTER_LINEAR);
    }
    *ratio_h = float(scaled.height) / float(img.rows);
    *ratio_w = float(scaled.width) / float(img.cols);
  } catch (const cv::Exception&) {
    OMBRIX_LOG("resize bug: ori (%d, %d), dst (%d, %d)", img.rows, img.cols, scaled.height, scaled.width);
    // A failed resize does not end the call: the network gets a black picture of the expected
    // size.
    resized = cv::Mat::zeros(H, W, CV_32FC3);
    *ratio_h = *ratio_w = 1;
    scaled = {W, H};
  }
  cv::Mat canvas = cv::Mat::zeros(H, W, CV_32FC3);
  // convertTo takes only the depth from CV_32FC3 and the channel count from its source. The source
  // must therefore have three channels, or the result goes to a new buffer instead of into canvas.
  resized.convertTo(canvas(cv::Rect(0, 0, scaled.width, scaled.height)), CV_32FC3);

  static const double kMean[3] = {122.67892, 116.66877, 104.00699};
  // One pointer can walk the whole picture because a freshly allocated Mat has no gaps between its
  // rows.
  const float* src = canvas.ptr<float>(0);
  int64_t expected = int64_t{H} * W * 3;
  std::vector<QUESSA::Tensor> out;
  bool ok = RunEngine(
      engine_det_.get(), "engine_det_", true, H, W,
      [&](float* x, int64_t n) {
        // The engine's buffer may hold more or fewer values than canvas; the smaller count bounds
        // both the read and the write.
        n = std::min(n, expected);
        for (int64_t i = 0; i < n; ++i) x[i] = static_cast<float>((src[i] - kMean[i % 3]) * 0.00392156862745098);
      },
      &out);
  if (!ok) return false;
  const QUESSA::Tensor& t = out[0];
  int k = t.InnerDim();
  int mh = H / output_stride_, mw = W / output_stride_;
  // The loop below indexes t.data unchecked, so the count must match exactly. A 352x640 input with
  // stride 4 and two values per cell needs 88 * 160 * 2 = 28160 values.
  if (k < 1 || k > 2 || t.GetDataCount() != int64_t{mh} * mw * k) {
    OMBRIX_LOG("detection output of %lld values, %d channels, does not fit %dx%d\n",
               static_cast<long long>(t.GetDataCount()), k, mh, mw);
    return false;
  }
  // filter_poly reads this flag to choose how far a box grows, so it must run after det_forward on
  // the same picture.
  db_map_ = k == 1;
  // Values are stored scaled by a power of two: with exponent 7, div is 128 and a stored 64 means
  // 0.5.
  float div = std::ldexp(1.f, t.exponent);
  cv::Mat prob(mh, mw, CV_32F), step(mh, mw, CV_32F);
  for (int64_t p = 0; p < int64_t{mh} * mw; ++p) {
    float vp = t.data[p * k];
    prob.ptr<float>(0)[p] = vp / div;
    if (k == 2) {
      float vt = t.data[p * k + 1];
      step.ptr<float>(0)[p] = static_cast<float>((1.0 / (1.0 + std::exp(-50.0 * (double(vp) - vt)))) / div);
    }
  }
  // A one-channel map has no threshold map: its probability is both.
  if (db_map_) step = prob;
  // With one channel both masks come out equal, so growing_text_line finds no further cells to
  // add.
  float t0 = db_map_ ? kDbThreshold : kTextThreshold, t1 = db_map_ ? kDbThreshold : kKernelThreshold;
  cv::Rect region(0, 0, scaled.width / output_stride_, scaled.height / output_stride_);
  auto& maps = (*results)[map_name_];
  auto& labels = (*results)[label_name_];
  maps.clear();
  labels.clear();
  for (int j = 0; j < 2; ++j) {
    const cv::Mat& map = j == 0 ? prob : step;
    cv::Mat mask;
    // The comparison is strict: a value equal to its threshold becomes 0.
    cv::threshold(map, mask, j == 0 ? t0 : t1, 255, cv::THRESH_BINARY);
    mask.convertTo(mask, CV_8U);
    // clone gives each result its own pixels; without it the one-channel case would return two
    // maps over one buffer.
    labels.push_back(mask(region).clone());
    maps.push_back(map(region).clone());
  }
  return true;
}

// Spreads all kernels at once, breadth first, through the text mask. A cell between two touching
// lines goes to the kernel that reaches it in fewer steps, which keeps the lines apart. The points
// are map cells, not picture pixels.
void ModuleHandler::growing_text_line(const std::vector<cv::Mat>& labels, std::vector<std::vector<cv::Point>>* lines) {
  lines->clear();
  if (labels.size() < 2) return;
  const cv::Mat& kernel = labels[1];
  const cv::Mat& text = labels[0];
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(kernel.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  cv::Mat label = cv::Mat::zeros(kernel.size(), CV_32S);
  int next = 1;
  for (size_t c = 0; c < contours.size(); ++c) {
    cv::Rect box = cv::boundingRect(contours[c]);
    // A kernel dropped here uses up no number, so labels run from 1 without gaps and label l
    // belongs to (*lines)[l - 1].
    if (box.width < 3 || box.height < 3) continue;
    cv::drawContours(label, contours, static_cast<int>(c), cv::Scalar(next), cv::FILLED, cv::LINE_8);
    ++next;
  }
  lines->assign(static_cast<size_t>(next - 1), {});
  std::deque<cv::Point> queue;
  for (int y = 0; y < label.rows; ++y) {
    const int* row = label.ptr<int>(y);
    for (int x = 0; x < label.cols; ++x) {
      if (row[x] > 0) {
        queue.emplace_back(x, y);
        (*lines)[row[x] - 1].emplace_back(x, y);
      }
    }
  }
  static const int dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
  while (!queue.empty()) {
    cv::Point p = queue.front();
    queue.pop_front();
    int l = label.at<int>(p);
    auto& list = (*lines)[l - 1];
    list.push_back(p);
    for (int d = 0; d < 4; ++d) {
      int nx = p.x + dx[d], ny = p.y + dy[d];
      if (nx < 0 || ny < 0 || nx >= label.cols || ny >= label.rows) continue;
      // Bounds are tested against label alone, so both masks must have the same size.
      if (text.at<uint8_t>(ny, nx) != 255 || label.at<int>(ny, nx) > 0) continue;
      // Marked when queued, not when taken out, so no cell enters the queue twice.
      label.at<int>(ny, nx) = l;
      queue.emplace_back(nx, ny);
      list.push_back(p);
    }
  }
}

// Mean map value over the points; a point listed twice counts twice. Points must lie inside the
// map.
double get_poly_score(const std::vector<cv::Point>& points, const cv::Mat& map) {
  if (points.empty()) return 0;
  double sum = 0;
  for (const cv::Point& p : points) sum += map.at<float>(p.y, p.x);
  return sum / double(points.size());
}

bool compare_2fpts(const cv::Point2f& a, const cv::Point2f& b) { return a.x < b.x; }

float compute_pts_dist(const cv::Point2f& a, const cv::Point2f& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y));
}

// Both sides grow by a share of the shorter one: 100x20 with a = b = 0.5 becomes 110x30.
cv::RotatedRect extend_rotated_rect(const cv::RotatedRect& r, float a, float b) {
  float m = std::min(r.size.width, r.size.height);
  return cv::RotatedRect(r.center, cv::Size2f(r.size.width + a * m, r.size.height + b * m), r.angle);
}

// Sorting by x splits left from right, then y orders each pair. The output is clockwise and starts
// so that the first edge is the longer one. A box 10 wide and 50 high starts at its top right
// corner and runs down, so an upright line becomes a lying strip.
void find_four_pts_clockwise(cv::Point2f pts[4]) {
  std::sort(pts, pts + 4, compare_2fpts);
  cv::Point2f tl = pts[0], bl = pts[1], tr = pts[2], br = pts[3];
  if (bl.y < tl.y) std::swap(tl, bl);
  if (br.y < tr.y) std::swap(tr, br);
  if (compute_pts_dist(tl, tr) < compute_pts_dist(tr, br)) {
    pts[0] = tr, pts[1] = br, pts[2] = bl, pts[3] = tl;
  } else {
    pts[0] = tl, pts[1] = tr, pts[2] = br, pts[3] = bl;
  }
}

// Keeps lines and scores in step, while strips and corners are appended to and match them only if
// they came in empty. The ratios must be map cells per pixel of img; det_forward's ratios describe
// the scaled picture, before output_stride_ is applied.
void ModuleHandler::filter_poly(const cv::Mat& img, std::vector<std::vector<cv::Point>>* lines, const cv::Mat& prob,
                                std::vector<double>* scores, std::vector<cv::Mat>* strips,
                                std::vector<cv::Point2f>* corners, double threshold, float ratio_w, float ratio_h) {
  scores->clear();
  std::vector<std::vector<cv::Point>> kept;
  for (auto& line : *lines) {
    if (line.empty()) continue;
    cv::RotatedRect rect = cv::minAreaRect(line);
    if (rect.size.width < 3 || rect.size.height < 3) continue;
    double score = get_poly_score(line, prob);
    if (score < threshold) continue;
    float grow;
    if (db_map_) {
      // Unclip distance of the shrunk line: area * ratio / perimeter, each side.
      double area = double(rect.size.width) * rect.size.height;
      double perimeter = 2.0 * (double(rect.size.width) + rect.size.height);
      grow = static_cast<float>(2.0 * area * kDbUnclipRatio / perimeter);
    } else {
      grow = 0.05f * std::min(rect.size.width, rect.size.height);
    }
    // The rectangle grows about its centre, so each side moves out by half of grow.
    rect.size.width += grow;
    rect.size.height += grow;
    cv::Point2f p[4];
    rect.points(p);
    // Scaling comes before the corners are ordered, because unequal ratios change the edge lengths
    // compared there and in the strip's width.
    for (auto& q : p) q.x /= ratio_w, q.y /= ratio_h;
    find_four_pts_clockwise(p);
    double ratio = double(compute_pts_dist(p[0], p[1])) / double(compute_pts_dist(p[1], p[2]));
    int wl = static_cast<int>(kStripHeight * ratio);
    // A line far longer than any picture is not worth a strip that size.
    if (wl <= 0 || wl > 16 * 1024) continue;
    cv::Point2f dst[4] = {{0, 0}, {float(wl), 0}, {float(wl), float(kStripHeight)}, {0, float(kStripHeight)}};
    cv::Mat m = cv::getPerspectiveTransform(p, dst);
    cv::Mat strip;
    // A grown box can reach beyond the picture; those pixels come out black.
    cv::warpPerspective(img, strip, m, cv::Size(wl, kStripHeight), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    strips->push_back(strip);
    corners->insert(corners->end(), p, p + 4);
    kept.push_back(std::move(line));
    scores->push_back(score);
  }
  *lines = std::move(kept);
}

// Returns the index of each group of four corners, in reading order; a trailing incomplete group
// is ignored.
std::vector<int> ReadingOrder(const std::vector<cv::Point2f>& corners) {
  struct Box {
    int index;
    float top, bottom, left;
  };
  std::vector<Box> boxes;
  for (size_t k = 0; k + 3 < corners.size(); k += 4) {
    Box b{static_cast<int>(k / 4), corners[k].y, corners[k].y, corners[k].x};
    for (size_t p = k; p < k + 4; ++p) {
      b.top = std::min(b.top, corners[p].y);
      b.bottom = std::max(b.bottom, corners[p].y);
      b.left = std::min(b.left, corners[p].x);
    }
    boxes.push_back(b);
  }
  std::sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) {
    return a.top + a.bottom < b.top + b.bottom || (a.top + a.bottom == b.top + b.bottom && a.left < b.left);
  });
  // Lines whose vertical centres lie within half a line of each other share a
  // row and read left to right.
  for (size_t i = 1; i < boxes.size(); ++i) {
    // Being in the same row is not transitive, so it cannot be a std::sort comparator; each box
    // instead moves left past neighbours until one fails the test. Boxes spanning 10 to 30 and 14
    // to 34 have centres 4 apart and a tolerance of 10, so the one further left comes first.
    for (size_t j = i; j > 0; --j) {
      const Box& a = boxes[j - 1];
      const Box& b = boxes[j];
      float tolerance = 0.5f * std::min(a.bottom - a.top, b.bottom - b.top);
      if (std::fabs((a.top + a.bottom) - (b.top + b.bottom)) / 2 <= tolerance && b.left < a.left) {
        std::swap(boxes[j - 1], boxes[j]);
      } else {
        break;
      }
    }
  }
  std::vector<int> order;
  for (const Box& b : boxes) order.push_back(b.index);
  return order;
}

}  // namespace ombrix::module::general_ocr
