// Picture input conversion: pixel layouts, NV12 values, refusals.
#include <gtest/gtest.h>

#include "ocr/image_convert.h"

namespace ombrix {
namespace {

// Builds a single-colour frame: a full-size Y plane, then interleaved U, V pairs at half
// resolution. A 4 x 2 frame has 8 Y bytes and 2 pairs, 12 bytes in all.
std::vector<uint8_t> Nv12(int w, int h, uint8_t y, uint8_t u, uint8_t v) {
  std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3 / 2, y);
  // Writes two bytes a pass, so w * h must be a multiple of 4 or the last V lands past the end.
  for (size_t k = static_cast<size_t>(w) * h; k < frame.size(); k += 2) frame[k] = u, frame[k + 1] = v;
  return frame;
}

TEST(CvtAndResize, Nv12Values) {
  // Expected pixels are in B, G, R order. In the last row R = 255 - 1.4 * 128 = 75.8 -> 76, while
  // G exceeds 255 and is clamped.
  struct Case {
    uint8_t y, u, v;
    cv::Vec3b bgr;
  } cases[] = {
      {128, 128, 128, {128, 128, 128}},
      // R = 1.4 * 127 = 177.8 -> 178; G = -0.711 * 127 -> 0; B = 0.
      {0, 128, 255, {0, 0, 178}},
      {255, 0, 0, {29, 255, 76}},
  };
  for (const auto& c : cases) {
    auto frame = Nv12(4, 2, c.y, c.u, c.v);
    cv::Mat out;
    ASSERT_EQ(CvtAndResize(frame.data(), kNV12, 4, 2, 4, &out, kBGR, 4, 2, 0), 0);
    ASSERT_EQ(out.size(), cv::Size(4, 2));
    for (int r = 0; r < 2; ++r) {
      for (int x = 0; x < 4; ++x) EXPECT_EQ(out.at<cv::Vec3b>(r, x), c.bgr) << int(c.y) << " " << x;
    }
  }
  // RGBA order with opaque alpha.
  auto frame = Nv12(4, 2, 0, 128, 255);
  cv::Mat out;
  ASSERT_EQ(CvtAndResize(frame.data(), kNV12, 4, 2, 4, &out, kRGBA, 4, 2, 0), 0);
  EXPECT_EQ(out.at<cv::Vec4b>(0, 0), cv::Vec4b(178, 0, 0, 255));
}

TEST(CvtAndResize, Nv12DownscaleReadsOddRowsAndColumns) {
  const int w = 640, h = 480;
  std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3 / 2, 128);
  for (int r = 0; r < h; ++r) {
    // Only pixels with odd row and odd column are 200, so halving must take source (2r + 1, 2c +
    // 1). Even positions would give 10 and a 2 x 2 average 57.5. Chroma stays at the neutral 128,
    // leaving pure grey.
    for (int c = 0; c < w; ++c) frame[r * w + c] = (r % 2 == 1 && c % 2 == 1) ? 200 : 10;
  }
  cv::Mat out;
  ASSERT_EQ(CvtAndResize(frame.data(), kNV12, w, h, w, &out, kBGR, 320, 240, 0), 0);
  for (int r = 0; r < 240; r += 37) {
    for (int c = 0; c < 320; c += 41) EXPECT_EQ(out.at<cv::Vec3b>(r, c), cv::Vec3b(200, 200, 200));
  }
}

TEST(CvtAndResize, LayoutsAndRefusals) {
  uint8_t rgb[2 * 3] = {1, 2, 3, 4, 5, 6};
  cv::Mat out;
  ASSERT_EQ(CvtAndResize(rgb, kRGB, 2, 1, 6, &out, kBGR, 2, 1, 0), 0);
  EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(3, 2, 1));
  EXPECT_EQ(out.at<cv::Vec3b>(0, 1), cv::Vec3b(6, 5, 4));

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CvtAndResize(rgb, kGray, 2, 1, 2, &out, kBGR, 2, 1, 0), -7);
  EXPECT_EQ(CvtAndResize(rgb, kRGB, 2, 1, 0, &out, kBGR, 2, 1, 0), -1);
  EXPECT_EQ(CvtAndResize(nullptr, kRGB, 2, 1, 6, &out, kBGR, 2, 1, 0), -1);
  // A stride shorter than a row would read past the caller's pixels.
  EXPECT_EQ(CvtAndResize(rgb, kRGB, 2, 1, 5, &out, kBGR, 2, 1, 0), -1);
  // A fresh Mat, since out still holds the earlier picture and could not show that nothing was
  // written.
  cv::Mat nv;
  auto frame = Nv12(4, 2, 1, 2, 3);
  // The return value is 0 even though no picture is produced; the empty Mat and the log line tell
  // the difference.
  EXPECT_EQ(CvtAndResize(frame.data(), kNV12, 4, 2, 4, &nv, kGray, 4, 2, 0), 0);
  EXPECT_TRUE(nv.empty());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("OMBRIX_E_LOG Format conversion not supported yet, src_fmt: 5, dst_: 2"), std::string::npos);
  EXPECT_NE(err.find("OMBRIX_E_LOG input data is not correct\n"), std::string::npos);
  EXPECT_NE(err.find("src_fmt: 4, dst_: 5"), std::string::npos);
}

// Non-negative results are OpenCV cvtColor codes, -1 means equal formats and -2 a pair the table
// lacks.
TEST(GetColorConvertCode, Table) {
  EXPECT_EQ(GetColorConvertCode(2, 2), -1);
  EXPECT_EQ(GetColorConvertCode(0, 1), 5);
  EXPECT_EQ(GetColorConvertCode(0, 2), 3);
  EXPECT_EQ(GetColorConvertCode(1, 2), 1);
  EXPECT_EQ(GetColorConvertCode(2, 0), 2);
  EXPECT_EQ(GetColorConvertCode(3, 2), 4);
  // Format 4 is NV12, which CvtAndResize does turn into BGR, so -2 here does not mean that it
  // refuses the pair.
  EXPECT_EQ(GetColorConvertCode(4, 2), -2);
  EXPECT_EQ(GetColorConvertCode(2, 5), -2);
}

}  // namespace
}  // namespace ombrix
