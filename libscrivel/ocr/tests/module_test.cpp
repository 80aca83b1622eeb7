// The OCR module's handler and exports on fake engines: loading, refusals,
// the picture checks of Do, the line cap, orientation, greedy CTC, the
// character table and the release order.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "fake_engine.h"
#include "ocr/module_handler.h"

namespace ombrix::module::general_ocr {
namespace {

using ombrix::testing::FakeEngine;

// White, with bars at its far corner: strokes, so the networks run on it.
cv::Mat Inked(int rows, int cols) {
  cv::Mat img(rows, cols, CV_8UC3, cv::Scalar::all(255));
  const int h = std::min(rows, 10);
  for (int x = cols - 64; x + 4 <= cols; x += 8) img(cv::Rect(x, rows - h, 4, h)).setTo(cv::Scalar::all(0));
  return img;
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    dir_ = std::filesystem::temp_directory_path() / ("ocr_module_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "model") << "bytes";
    handler_ = std::make_unique<ModuleHandler>([this] {
      static const char* names[] = {"det", "rec", "orient"};
      auto e = std::make_shared<FakeEngine>(names[engines_.size()], &calls_);
      engines_.push_back(e);
      return e;
    });
  }
  void TearDown() override {
    handler_.reset();
    std::filesystem::remove_all(dir_);
    (void)Err();
  }
  std::string Err() { return ::testing::internal::GetCapturedStderr(); }
  std::string Model() const { return (dir_ / "model").string(); }
  void LoadAll() {
    for (int t = 1; t <= 3; ++t) ASSERT_EQ(handler_->LoadQuessaModel(t, Model().c_str()), 0);
  }
  FakeEngine& det() { return *engines_[0]; }
  FakeEngine& rec() { return *engines_[1]; }
  FakeEngine& orient() { return *engines_[2]; }

  // Detection maps with one kernel box per rectangle (map = picture pixels).
  void DetectBoxes(std::vector<cv::Rect> boxes) {
    det().make_output = [boxes](int h, int w, FakeEngine* e) {
      e->output_shape = {1, h, w, 2};
      e->output.assign(static_cast<size_t>(h) * w * 2, 0.f);
      for (const auto& b : boxes) {
        for (int y = b.y; y < b.y + b.height; ++y) {
          for (int x = b.x; x < b.x + b.width; ++x) e->output[(size_t(y) * w + x) * 2] = 1.f;
        }
      }
    };
  }
  // Recognition steps choosing these classes, 8 columns a step.
  void Recognise(std::vector<int> classes, int k = 6625) {
    rec().make_output = [classes, k](int, int, FakeEngine* e) {
      e->output_shape = {1, int64_t(classes.size()), k};
      e->output.assign(classes.size() * k, 0.f);
      for (size_t t = 0; t < classes.size(); ++t) e->output[t * k + classes[t]] = 1.f;
    };
  }
  void Orient(float s0, float s1) {
    orient().make_output = [s0, s1](int, int, FakeEngine* e) {
      e->output_shape = {1, 2};
      e->output = {s0, s1};
    };
  }
  int Run(const cv::Mat& img, GeneralOCRRet* ret) {
    GeneralOCRArgs args{};
    args.base.pixels = img.data;
    args.base.format = 2;
    args.base.width = img.cols;
    args.base.height = img.rows;
    args.base.stride = int32_t(img.step[0]);
    args.det_size = 640;
    return handler_->Do(&args, ret);
  }

  std::filesystem::path dir_;
  std::vector<std::string> calls_;
  std::vector<std::shared_ptr<FakeEngine>> engines_;
  std::unique_ptr<ModuleHandler> handler_;
};

TEST_F(ModuleTest, LoadingAndItsRefusals) {
  EXPECT_EQ(handler_->LoadQuessaModel(4, "/nonexistent"), 0);
  EXPECT_EQ(handler_->LoadQuessaModel(7, "/nonexistent"), 0);
  EXPECT_EQ(handler_->LoadQuessaModel(2, (dir_ / "missing").c_str()), -5);
  EXPECT_EQ(handler_->LoadQuessaModel(1, Model().c_str()), 0);
  EXPECT_EQ(handler_->LoadQuessaModel(3, Model().c_str()), 0);
  EXPECT_EQ(det().config_.name, "detection");
  EXPECT_EQ(det().config_.threads, 1);  // one BLAS thread per recognition
  EXPECT_EQ(det().config_.cache_dir, "./");
  EXPECT_EQ(det().config_.model_size, 5u);
  EXPECT_EQ(handler_->SetParamS(0, "x"), -113);
  EXPECT_EQ(handler_->SetParamF(0, 1.f), 0);
  GeneralOCRRet ret{};
  ret.count = 77;
  cv::Mat img(100, 100, CV_8UC3, cv::Scalar::all(255));
  EXPECT_EQ(Run(img, &ret), -1);  // recognition never loaded
  EXPECT_EQ(ret.count, 77);
  EXPECT_EQ(det().runs, 0);
  std::string err = Err();
  EXPECT_NE(err.find("OMBRIX_E_LOG failed to find det model file:" + (dir_ / "missing").string() + "\n"), std::string::npos);
  EXPECT_NE(err.find("OMBRIX_E_LOG handle has not beed inited\n"), std::string::npos);
  EXPECT_NE(err.find("OMBRIX_E_LOG load chn table: 6625 char finish\n"), std::string::npos);
  EXPECT_NE(err.find("OMBRIX_E_LOG model size = 5"), std::string::npos);
  ::testing::internal::CaptureStderr();
}

TEST_F(ModuleTest, FailedEngineInitMeansNotLoaded) {
  orient().init_rc = -2;
  EXPECT_EQ(handler_->LoadQuessaModel(1, Model().c_str()), 0);
  EXPECT_EQ(handler_->LoadQuessaModel(2, Model().c_str()), 0);
  EXPECT_EQ(handler_->LoadQuessaModel(3, Model().c_str()), -5);
  GeneralOCRRet ret{};
  cv::Mat img(100, 100, CV_8UC3, cv::Scalar::all(255));
  EXPECT_EQ(Run(img, &ret), -1);
  EXPECT_EQ(det().runs + rec().runs + orient().runs, 0);
  EXPECT_NE(Err().find("engine_orient_->Init(config) returns error code -2\n"), std::string::npos);
  ::testing::internal::CaptureStderr();
}

TEST_F(ModuleTest, PictureSizeChecks) {
  LoadAll();
  DetectBoxes({});
  struct Case {
    int rows, cols;
    bool inked, detected;
  } cases[] = {{9, 500, true, false}, {12, 1000, true, false}, {10, 800, true, true}, {1, 1, false, false},
               {640, 640, false, false}};  // no strokes: no line to find
  for (const auto& c : cases) {
    int before = det().runs;
    GeneralOCRRet ret{};
    ret.count = 5;
    cv::Mat img = c.inked ? Inked(c.rows, c.cols) : cv::Mat(c.rows, c.cols, CV_8UC3, cv::Scalar::all(255));
    EXPECT_EQ(Run(img, &ret), 0);
    EXPECT_EQ(ret.count, 0);
    EXPECT_EQ(det().runs - before, c.detected ? 1 : 0) << c.rows << "x" << c.cols;
  }
  GeneralOCRRet ret{};
  uint8_t grey[100 * 100] = {};
  GeneralOCRArgs args{{grey, 5, 100, 100, 100, 0}, 640};
  EXPECT_EQ(handler_->Do(&args, &ret), -7);
  args.base.stride = 0;
  EXPECT_EQ(handler_->Do(&args, &ret), -1);
}

TEST_F(ModuleTest, LinesInReadingOrderWithOrientationAndText) {
  LoadAll();
  // Two lines, the lower one found first by the contour search.
  DetectBoxes({{20, 20, 200, 16}, {20, 100, 120, 16}});
  Recognise({0, 34, 34, 0, 34, 6624, 66});
  cv::Mat img = Inked(640, 640);
  GeneralOCRRet ret{};
  Orient(0.9f, 0.1f);
  ASSERT_EQ(Run(img, &ret), 0);
  ASSERT_EQ(ret.count, 2);
  // Items run bottom up, so the last item is the top line.
  EXPECT_LT(ret.items[1].points[1], ret.items[0].points[1]);
  const auto& table = handler_->table();
  // Model class k is the list's entry k - 1 (table index k + 1); the last class is the space.
  std::string want = table[35] + table[35] + " " + table[67];
  EXPECT_EQ(std::string(ret.items[0].text), want);
  EXPECT_EQ(ret.items[1].valid, 1);
  // Orientation saw a 32 x 320 canvas.
  EXPECT_EQ(orient().input.size(), 32u * 320 * 3);
  EXPECT_EQ(orient().runs, 2);
  EXPECT_EQ(orient().config_.input_height, 32);

  // Every line upside down: the picture is turned, and so is its reading order.
  Orient(0.3f, 0.7f);
  ASSERT_EQ(Run(img, &ret), 0);
  ASSERT_EQ(ret.count, 2);
  EXPECT_GT(ret.items[1].points[1], ret.items[0].points[1]);
}

TEST_F(ModuleTest, CapsAtTwoHundredLines) {
  LoadAll();
  std::vector<cv::Rect> boxes;
  for (int r = 0; r < 25; ++r) {
    for (int c = 0; c < 10; ++c) boxes.push_back({c * 64 + 4, r * 25 + 4, 48, 8});
  }
  DetectBoxes(boxes);
  Orient(0.9f, 0.1f);
  Recognise({17});
  GeneralOCRRet ret{};
  cv::Mat img = Inked(640, 640);
  ASSERT_EQ(Run(img, &ret), 0);
  EXPECT_EQ(ret.count, 200);
  EXPECT_EQ(rec().runs, 200);
  // The top 200 lines are kept: the last item is the top-left line.
  EXPECT_LT(ret.items[199].points[1], 10);
  EXPECT_LT(ret.items[199].points[0], 10);
  EXPECT_GT(ret.items[0].points[1], 150);
  std::string err = Err();
  EXPECT_NE(err.find("OMBRIX_E_LOG warning: det num > 200 = 250"), std::string::npos);
  EXPECT_EQ(err.find("warning", err.find("warning") + 1), std::string::npos);
  ::testing::internal::CaptureStderr();
}

TEST_F(ModuleTest, EngineFailuresStopTheLineOrPicture) {
  LoadAll();
  DetectBoxes({{20, 20, 200, 16}});
  Orient(0.9f, 0.1f);
  Recognise({17});
  rec().inference_rc = -4;
  GeneralOCRRet ret{};
  cv::Mat img = Inked(640, 640);
  ASSERT_EQ(Run(img, &ret), 0);
  EXPECT_EQ(ret.count, 0);
  det().inference_rc = -4;
  EXPECT_EQ(Run(img, &ret), -1);
  EXPECT_NE(Err().find("engine_rec_->Inference returns error code -4"), std::string::npos);
  ::testing::internal::CaptureStderr();
}

TEST_F(ModuleTest, LongTextIsCutAtACharacterBoundary) {
  LoadAll();
  DetectBoxes({{20, 20, 600, 16}});
  Orient(0.9f, 0.1f);
  // 100 alternating ideographs of 3 bytes, and a class beyond the table.
  std::vector<int> classes;
  for (int k = 0; k < 100; ++k) classes.push_back(k % 2 ? 300 : 301);
  classes.push_back(7000);
  Recognise(classes, 7100);
  GeneralOCRRet ret{};
  cv::Mat img = Inked(640, 640);
  ASSERT_EQ(Run(img, &ret), 0);
  ASSERT_EQ(ret.count, 1);
  EXPECT_EQ(std::strlen(ret.items[0].text), 198u);  // 66 whole characters
}

TEST_F(ModuleTest, ReleaseOrder) {
  handler_.reset();
  std::vector<std::string> released;
  for (const auto& c : calls_) {
    if (c.find("Release") != std::string::npos) released.push_back(c);
  }
  EXPECT_EQ(released, (std::vector<std::string>{"rec.Release", "det.Release", "orient.Release"}));
}

TEST(Recognition, GreedyDecoding) {
  struct Case {
    std::vector<int> best;
    std::vector<int> want;
  } cases[] = {
      {{0, 34, 34, 0, 34, 1, 66}, {34, 34, 1, 66}},
      {{35, 35, 35}, {35}},
      {{0, 0}, {}},
  };
  for (const auto& c : cases) {
    const int k = 70;
    std::vector<float> scores(c.best.size() * k, 0.f);
    for (size_t t = 0; t < c.best.size(); ++t) scores[t * k + c.best[t]] = 1.f;
    EXPECT_EQ(GreedyDecode(scores.data(), int64_t(c.best.size()), k), c.want);
  }
  // Equal scores pick class 0 and add nothing.
  std::vector<float> flat(70, 0.5f);
  EXPECT_TRUE(GreedyDecode(flat.data(), 1, 70).empty());
  // The first of equal best scores wins, wherever they lie (the last class
  // too, past the last full group of eight).
  struct Tie {
    std::vector<int> best;
    int classes, want;
  } ties[] = {{{50, 13}, 70, 13}, {{69}, 70, 69}, {{66, 68}, 70, 66}, {{4, 2}, 5, 2}, {{9, 8}, 10, 8}};
  for (const auto& c : ties) {
    std::vector<float> row(static_cast<size_t>(c.classes), 0.25f);
    for (int b : c.best) row[static_cast<size_t>(b)] = 0.75f;
    EXPECT_EQ(GreedyDecode(row.data(), 1, c.classes), std::vector<int>{c.want}) << c.classes;
  }
  // A NaN score is passed over as the plain search passes it, wherever it lies.
  struct NanCase {
    int nan_at, best;
  } nans[] = {{1, 9}, {7, 15}, {12, 20}};
  for (const auto& c : nans) {
    std::vector<float> row(70, 0.25f);
    row[static_cast<size_t>(c.nan_at)] = std::numeric_limits<float>::quiet_NaN();
    row[static_cast<size_t>(c.best)] = 0.75f;
    EXPECT_EQ(GreedyDecode(row.data(), 1, 70), std::vector<int>{c.best}) << c.nan_at;
  }
}

// Spaces from the strip's gaps: only a word-wide blank run between two
// Latin characters makes one, and never beside a space the model emitted.
TEST(Recognition, WordGapsBecomeSpaces) {
  const std::vector<std::string> text = {"", "a", "b", "c", "d", " ", "\xE4\xB8\xAD", "\xE6\x96\x87"};
  auto text_of = [&](int cls) { return cls >= 0 && cls < int(text.size()) ? &text[size_t(cls)] : nullptr; };
  // A 32-row strip of 80 columns read in 20 steps (4 columns a step).
  struct Case {
    const char* what;
    std::vector<DecodedChar> chars;
    std::vector<ColumnRun> blank;
    std::string want;
  } cases[] = {
      {"word gap", {{1, 1, 1}, {2, 4, 4}, {3, 12, 12}, {4, 15, 15}}, {{8, 10}, {22, 45}, {52, 54}}, "ab cd"},
      {"letter gaps only", {{1, 1, 1}, {2, 4, 4}, {3, 7, 7}}, {{8, 10}, {20, 23}}, "abc"},
      {"the model's own space", {{1, 1, 1}, {5, 8, 8}, {2, 12, 12}}, {{8, 10}, {22, 45}}, "a b"},
      {"between CJK characters", {{6, 1, 1}, {7, 12, 12}}, {{22, 45}}, "\xE4\xB8\xAD\xE6\x96\x87"},
      {"gap outside the pair", {{1, 1, 1}, {2, 4, 4}}, {{60, 75}}, "ab"},
      {"class beyond the table", {{1, 1, 1}, {99, 6, 6}, {2, 12, 12}}, {{22, 45}}, "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(JoinWords(c.chars, c.blank, 32, 80, 20, text_of), c.want);
  }
}

TEST(Recognition, TableAndUtf8) {
  ::testing::internal::CaptureStderr();
  ModuleHandler h([] { return std::shared_ptr<QUESSA::QuessaEngine>(); });
  (void)::testing::internal::GetCapturedStderr();
  const auto& t = h.table();
  ASSERT_EQ(t.size(), 6625u);
  EXPECT_EQ(t[0], "");
  EXPECT_EQ(t[1], " ");
  EXPECT_EQ(*h.ClassText(0), "");
  EXPECT_EQ(*h.ClassText(6624), " ");
  EXPECT_EQ(h.ClassText(1), &t[2]);
  EXPECT_EQ(h.ClassText(6625), nullptr);
  EXPECT_EQ(UnicodeToUTF8(U"A"), "A");
  EXPECT_EQ(UnicodeToUTF8(U"\u00A5"), "\xC2\xA5");
  EXPECT_EQ(UnicodeToUTF8(U"\u4E00"), "\xE4\xB8\x80");
  EXPECT_EQ(UnicodeToUTF8(U"\U0002CE93"), "\xF0\xAC\xBA\x93");
}

TEST_F(ModuleTest, RecognitionCanvasWidths) {
  LoadAll();
  Recognise({17});
  for (auto [strip, canvas] : {std::pair{40, 48}, {47, 48}, {1000, 1008}}) {
    // Do's canvas rule, checked through what recognition is reshaped to.
    cv::Mat c(32, (strip / 8) * 8 + 8, CV_8UC3, cv::Scalar::all(255));
    std::string text;
    ASSERT_TRUE(handler_->rec_forward(c, &text));
    EXPECT_EQ(rec().input.size(), size_t(32) * canvas * 3);
  }
  Orient(0.5f, 0.5f);
  EXPECT_EQ(handler_->orient_forward(cv::Mat(32, 1000, CV_8UC3, cv::Scalar::all(0))), 0);
  // Only the first 320 columns are seen: all black, no white padding.
  for (float v : orient().input) ASSERT_EQ(v, 0.f);
  Orient(0.3f, 0.7f);
  EXPECT_EQ(handler_->orient_forward(cv::Mat(32, 40, CV_8UC3, cv::Scalar::all(0))), 1);
  EXPECT_EQ(orient().input[3 * 40], 255.f);
}

}  // namespace
}  // namespace ombrix::module::general_ocr
