// Text detection numbers: scaled sizes, map thresholds, line growth, line
// filter, corner order and strip widths, on a fake detection engine.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "fake_engine.h"
#include "ocr/module_handler.h"
#include "ocr/strokes.h"

namespace ombrix::module::general_ocr {
namespace {

using ombrix::testing::FakeEngine;
using ombrix::testing::QuietStderr;

// The picture is scaled by the smaller of 640 / rows and 640 / cols, then each side is fitted to a
// multiple of 32. For 500 rows by 1000 columns the factor is 0.64, giving 320 by 640. The wanted
// cv::Size names the width first, the reverse of rows and cols.
TEST(Detection, ScaledSizes) {
  struct Case {
    int rows, cols;
    cv::Size want;
  } cases[] = {
      {500, 1000, {640, 320}}, {1000, 100, {64, 640}}, {10, 10, {640, 640}},
      {37, 1000, {640, 32}},   // 23.68 -> 24 -> raised to 32
      {700, 10, {32, 640}},    // 9.14 -> 9 -> raised to 32
      {480, 641, {640, 448}},  // 479.25 -> 479 -> lowered to 448
  };
  for (const auto& c : cases) EXPECT_EQ(ScaledSize(c.rows, c.cols, 640, 640), c.want) << c.rows << "x" << c.cols;
}

TEST(Detection, OnlyPicturesWithStrokesAreRead) {
  auto text = [](const char* words, double scale, int thickness, cv::Scalar ink) {
    cv::Mat img(416, 640, CV_8UC3, cv::Scalar::all(255));
    cv::putText(img, words, {8, 300}, cv::FONT_HERSHEY_SIMPLEX, scale, ink, thickness);
    return img;
  };
  // Blue climbs and red falls by at most one level a row, without turning back, so a column counts
  // at most one change however long it is.
  cv::Mat gradient(416, 640, CV_8UC3);
  for (int y = 0; y < gradient.rows; ++y) gradient.row(y).setTo(cv::Scalar(y * 255 / 415, 128, 255 - y * 255 / 415));
  cv::Mat shapes = gradient.clone();
  // A row crosses two discs at most, so it has at most four edges: too far apart at the picture's
  // own size, and fewer than the six asked for once halved.
  cv::circle(shapes, {200, 200}, 150, cv::Scalar(20, 40, 200), cv::FILLED);
  cv::circle(shapes, {420, 180}, 90, cv::Scalar(250, 250, 20), cv::FILLED);
  cv::Mat turned;
  // Exercises the pass over columns, which ShowsStrokes makes by transposing the picture.
  cv::transpose(text("ill", 0.5, 1, cv::Scalar::all(0)), turned);  // a word running down the picture
  cv::Mat grey;
  cv::cvtColor(text("to", 0.5, 1, cv::Scalar::all(0)), grey, cv::COLOR_BGR2GRAY);
  // The greys differ by 18 levels, under kStrokeContrast, so the word can only be found in the
  // split colours, where green drops from 160 to 0.
  cv::Mat red_on_green(416, 640, CV_8UC3, cv::Scalar(0, 160, 0));  // greys 76 on 94
  cv::putText(red_on_green, "to be read", {8, 300}, cv::FONT_HERSHEY_SIMPLEX, 1, cv::Scalar(0, 0, 255), 2);
  // The faint ink of the last case is 256 - 32 = 224 on a ground of 255: 31 levels apart, one
  // short of a change.
  struct Case {
    const char* what;
    cv::Mat picture;
    bool read;
  } cases[] = {
      {"one flat colour", cv::Mat(416, 640, CV_8UC3, cv::Scalar(160, 90, 30)), false},
      {"a gradient", gradient, false},
      {"smooth shapes on a gradient", shapes, false},
      {"a word of two small letters", text("to", 0.5, 1, cv::Scalar::all(0)), true},
      {"the same, grey", grey, true},
      {"a word running down", turned, true},
      {"a word of two strokes", text("il", 0.5, 1, cv::Scalar::all(0)), true},
      {"another, bolder", text("it", 1, 2, cv::Scalar::all(0)), true},
      {"a word far taller than the span", text("HELLO", 7, 24, cv::Scalar::all(0)), true},
      {"red ink on a green as light", red_on_green, true},
      {"ink too faint to read", text("to be read", 1, 2, cv::Scalar::all(256 - kStrokeContrast)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShowsStrokes(c.picture), c.read) << c.what;
}

// A ModuleHandler whose engine factory hands out fakes and keeps them in the order they were asked
// for. The factory captures this, so a Handler must stay where it was built. The handler member
// comes last and is destroyed first, while the engines and the call list that the fakes write to
// still exist.
struct Handler {
  Handler() {
    handler = std::make_unique<ModuleHandler>([this] {
      auto e = std::make_shared<FakeEngine>("e" + std::to_string(engines.size()), &calls);
      engines.push_back(e);
      return e;
    });
  }
  // Relies on the detection engine being the first one the handler asks for.
  FakeEngine& det() { return *engines[0]; }
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<FakeEngine>> engines;
  std::unique_ptr<ModuleHandler> handler;
};

TEST(Detection, ForwardNormalisesInputAndMakesBothMaps) {
  QuietStderr quiet;
  Handler h;
  cv::Mat img(500, 1000, CV_8UC3, cv::Scalar(200, 100, 50));
  // The output holds two floats a pixel, vp then vt, side by side. Pixels left at zero serve as
  // background.
  h.det().make_output = [](int rows, int cols, FakeEngine* e) {
    e->output_shape = {1, rows, cols, 2};
    e->output.assign(static_cast<size_t>(rows) * cols * 2, 0.f);
    // Position 0: vp 0.7, vt 0.65 (B = 1/(1+e^-2.5) = 0.924); position 1: vp 0.61, vt 0.6 (B = 0.622).
    e->output[0] = 0.7f, e->output[1] = 0.65f, e->output[2] = 0.61f, e->output[3] = 0.6f;
  };
  float rh = 0, rw = 0;
  DetResults det;
  ASSERT_TRUE(h.handler->det_forward(img, &rh, &rw, &det));
  // 1000 columns fit into 640 by 0.64, and 500 rows become exactly 320, so both ratios are the
  // same here.
  EXPECT_FLOAT_EQ(rh, 0.64f);
  EXPECT_FLOAT_EQ(rw, 0.64f);
  const auto& in = h.det().input;
  // The network reads the scaled picture alone, with no canvas around it.
  ASSERT_EQ(in.size(), 640u * 320 * 3);
  EXPECT_FLOAT_EQ(in[0], float((200 - 122.67892) / 255));
  EXPECT_FLOAT_EQ(in[1], float((100 - 116.66877) / 255));
  EXPECT_FLOAT_EQ(in[2], float((50 - 104.00699) / 255));
  // The first channel of the last pixel: normalising must reach the end of the input.
  EXPECT_FLOAT_EQ(in[in.size() - 3], float((200 - 122.67892) / 255));
  const auto& maps = det["pred_maps"];
  const auto& labels = det["pred_labels"];
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0].size(), cv::Size(640, 320));
  EXPECT_FLOAT_EQ(maps[0].at<float>(0, 0), 0.7f);
  // The second map is a steep sigmoid of vp - vt with a factor of 50: 50 * 0.05 gives the 2.5, and
  // 50 * 0.01 gives the 0.5 behind 0.622.
  EXPECT_NEAR(maps[1].at<float>(0, 0), 1 / (1 + std::exp(-2.5)), 1e-5);
  EXPECT_EQ(labels[0].at<uint8_t>(0, 0), 255);
  EXPECT_EQ(labels[0].at<uint8_t>(0, 1), 255);  // 0.61 > 0.6
  EXPECT_EQ(labels[1].at<uint8_t>(0, 0), 255);
  EXPECT_EQ(labels[1].at<uint8_t>(0, 1), 0);    // 0.62 is no kernel
  EXPECT_EQ(labels[0].at<uint8_t>(0, 2), 0);
}

// Two kernels share the upper text band and must divide it between them. The lower band has only a
// kernel too flat to count, so its text must stay unclaimed.
TEST(Detection, KernelsGrowThroughTheTextMaskFirstComeFirstServed) {
  QuietStderr quiet;
  Handler h;
  cv::Mat text = cv::Mat::zeros(40, 60, CV_8U), kernel = cv::Mat::zeros(40, 60, CV_8U);
  text(cv::Rect(0, 0, 60, 20)).setTo(255);
  kernel(cv::Rect(5, 5, 5, 5)).setTo(255);
  kernel(cv::Rect(40, 5, 5, 5)).setTo(255);
  kernel(cv::Rect(20, 30, 30, 2)).setTo(255);  // 2 rows high: no line
  text(cv::Rect(0, 25, 60, 15)).setTo(255);
  std::vector<std::vector<cv::Point>> lines;
  h.handler->growing_text_line({text, kernel}, &lines);
  ASSERT_EQ(lines.size(), 2u);
  cv::Mat owner = cv::Mat::zeros(40, 60, CV_32S);
  for (size_t l = 0; l < lines.size(); ++l) {
    for (const auto& p : lines[l]) {
      // Holds the line's index plus one, so that 0 means no line has claimed the pixel yet.
      int& o = owner.at<int>(p);
      EXPECT_TRUE(o == 0 || o == int(l) + 1) << "pixel claimed twice";
      o = int(l) + 1;
    }
  }
  // Every pixel of the upper text region belongs to one line; the lower one to none.
  EXPECT_EQ(cv::countNonZero(owner(cv::Rect(0, 0, 60, 20))), 60 * 20);
  EXPECT_EQ(cv::countNonZero(owner(cv::Rect(0, 25, 60, 15))), 0);
  // The ends of the band lie next to different kernels, so one line must not have swallowed the
  // whole band.
  EXPECT_EQ(owner.at<int>(10, 0) != owner.at<int>(10, 59), true);
}

// Lists the pixels of r, row by row, as a grown line would hold them. The right and bottom edges
// are left out, so 101 columns span only 100 from first to last point, which is why fitted
// rectangles come out one smaller than r.
std::vector<cv::Point> Filled(cv::Rect r) {
  std::vector<cv::Point> out;
  for (int y = r.y; y < r.y + r.height; ++y) {
    for (int x = r.x; x < r.x + r.width; ++x) out.emplace_back(x, y);
  }
  return out;
}

TEST(Detection, LineFilterThresholdsAndStripWidths) {
  QuietStderr quiet;
  Handler h;
  cv::Mat img(200, 200, CV_8UC3, cv::Scalar(255, 255, 255));
  struct Case {
    cv::Rect box;
    float prob;
    bool kept;
  } cases[] = {
      {{10, 10, 101, 20}, 0.75f, true},     // exactly the threshold passes
      {{10, 40, 101, 20}, 0.7499f, false},  // just below does not
      {{10, 70, 101, 3}, 1.f, false},       // fitted rectangle 2 high
  };
  // Each case runs alone on a map of one constant probability, so a line's mean score is that
  // constant whatever its shape.
  for (const auto& c : cases) {
    cv::Mat prob(200, 200, CV_32F, cv::Scalar(c.prob));
    std::vector<std::vector<cv::Point>> lines = {Filled(c.box)};
    std::vector<double> scores;
    std::vector<cv::Mat> strips;
    std::vector<cv::Point2f> corners;
    h.handler->filter_poly(img, &lines, prob, &scores, &strips, &corners, 0.75, 1.f, 1.f);
    // A rejected line is erased from the caller's list too, which keeps lines and strips matched
    // by index.
    EXPECT_EQ(lines.size(), c.kept ? 1u : 0u) << c.box;
    EXPECT_EQ(strips.size(), lines.size());
    if (!c.kept) continue;
    // The fitted rectangle is 100 x 19, enlarged by 0.05 * 19 each way.
    int want = int(32.0 * double(100.95f) / double(19.95f));
    // The strip is scaled to 32 high with its proportions kept: 32 * 100.95 / 19.95 = 161.9, cut
    // to 161.
    EXPECT_EQ(strips[0].size(), cv::Size(want, 32));
    EXPECT_NEAR(scores[0], 0.75, 1e-9);
    EXPECT_LT(corners[0].x, corners[1].x);  // first edge left to right along the top
    EXPECT_NEAR(corners[0].y, corners[1].y, 0.01);
  }
}

// The box of the test above stood on end: 19 wide and 100 tall once fitted. Its strip must have
// the same size as the lying one, as the long side becomes the strip's width.
TEST(Detection, TallBoxReadsDownItsRightEdge) {
  QuietStderr quiet;
  Handler h;
  cv::Mat img(200, 200, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::Mat prob(200, 200, CV_32F, cv::Scalar(1.f));
  std::vector<std::vector<cv::Point>> lines = {Filled({50, 20, 20, 101})};
  std::vector<double> scores;
  std::vector<cv::Mat> strips;
  std::vector<cv::Point2f> c;
  h.handler->filter_poly(img, &lines, prob, &scores, &strips, &c, 0.75, 1.f, 1.f);
  ASSERT_EQ(strips.size(), 1u);
  EXPECT_EQ(strips[0].size(), cv::Size(int(32.0 * double(100.95f) / double(19.95f)), 32));
  // p0 top right, p1 bottom right.
  EXPECT_GT(c[0].x, 60.f);
  EXPECT_NEAR(c[0].x, c[1].x, 0.01);
  EXPECT_LT(c[0].y, c[1].y);
}

// In both shapes the edge from the first corner to the second is the long one, along which the
// text is read. A wide box therefore starts at its top left and a tall one at its top right, and
// both go on clockwise.
TEST(Detection, CornersClockwiseFromTopLeft) {
  // Given out of order, so the result must come from the positions and not from the order of
  // input.
  cv::Point2f wide[4] = {{100, 20}, {0, 0}, {0, 20}, {100, 0}};
  find_four_pts_clockwise(wide);
  EXPECT_EQ(wide[0], cv::Point2f(0, 0));
  EXPECT_EQ(wide[1], cv::Point2f(100, 0));
  EXPECT_EQ(wide[2], cv::Point2f(100, 20));
  EXPECT_EQ(wide[3], cv::Point2f(0, 20));
  cv::Point2f tall[4] = {{0, 0}, {20, 0}, {20, 100}, {0, 100}};
  find_four_pts_clockwise(tall);
  EXPECT_EQ(tall[0], cv::Point2f(20, 0));
  EXPECT_EQ(tall[1], cv::Point2f(20, 100));
  EXPECT_EQ(tall[2], cv::Point2f(0, 100));
  EXPECT_EQ(tall[3], cv::Point2f(0, 0));
}

// Corners lie flat, four to a box, and the result lists box indices. Tops at 10 and 12 count as
// one row, as do 100 and 103, so box 2 comes before box 0 by its smaller x although it sits 3
// pixels lower.
TEST(Detection, ReadingOrderTopToBottomThenLeftToRight) {
  auto box = [](float x, float y, float w, float h) {
    return std::vector<cv::Point2f>{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
  };
  std::vector<cv::Point2f> corners;
  for (auto b : {box(300, 100, 100, 20), box(10, 10, 100, 20), box(10, 103, 100, 20), box(200, 12, 50, 20)}) {
    corners.insert(corners.end(), b.begin(), b.end());
  }
  EXPECT_EQ(ReadingOrder(corners), (std::vector<int>{1, 3, 2, 0}));
}

}  // namespace
}  // namespace ombrix::module::general_ocr
