// The OCR module's handler: owns the detection, recognition and orientation
// engines, loads their models and recognises the text lines of one picture.
// No locks: one handler serves one call at a time (its caller serialises).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "quessa/quessa.h"
#include "scrivel/general_ocr.h"

namespace ombrix::module::general_ocr {

using EngineMaker = std::function<std::shared_ptr<QUESSA::QuessaEngine>()>;
using DetResults = std::map<std::string, std::vector<cv::Mat>>;

// Detection maps at or above these values count as text (P) and kernel (B).
constexpr float kTextThreshold = 0.6f;
constexpr float kKernelThreshold = 0.8f;
constexpr double kLineScoreThreshold = 0.75;
// A one-channel (differentiable binarisation) map: the probability itself is
// thresholded, and each line is grown back by its unclip distance, since the
// network was trained on lines shrunk by that much.
constexpr float kDbThreshold = 0.3f;
constexpr double kDbScoreThreshold = 0.6;
constexpr double kDbUnclipRatio = 1.5;
constexpr int kStripHeight = 32;

// Scaled size of a rows x cols picture inside an h x w detection input.
cv::Size ScaledSize(int rows, int cols, int h, int w);
double get_poly_score(const std::vector<cv::Point>& points, const cv::Mat& map);
bool compare_2fpts(const cv::Point2f& a, const cv::Point2f& b);
void find_four_pts_clockwise(cv::Point2f pts[4]);
cv::RotatedRect extend_rotated_rect(const cv::RotatedRect& r, float a, float b);
float compute_pts_dist(const cv::Point2f& a, const cv::Point2f& b);
// Greedy CTC over steps x classes scores: best class per step (lowest index on
// ties), repeats merged, blanks (0) dropped. Returns the chosen classes.
std::vector<int> GreedyDecode(const float* scores, int64_t steps, int classes);
// A character of greedy CTC decoding with the steps it spans.
struct DecodedChar {
  int cls;
  int64_t first;
  int64_t last;
};
std::vector<DecodedChar> GreedyDecodeSteps(const float* scores, int64_t steps, int classes);
// Columns [begin, end) of a recognition strip without ink, between its first
// and its last inked column.
struct ColumnRun {
  int begin;
  int end;
};
// How far from the background a pixel must be to count as ink.
constexpr int kInkContrast = 64;
std::vector<ColumnRun> BlankRuns(const cv::Mat& canvas);
// The decoded characters of a strip rows x cols read in steps as text, with a
// space where two Latin characters lie on either side of a word-wide blank
// run and the model emitted none.
std::string JoinWords(const std::vector<DecodedChar>& chars, const std::vector<ColumnRun>& blank, int rows, int cols,
                      int64_t steps, const std::function<const std::string*(int)>& text_of);
std::string UnicodeToUTF8(const std::u32string& text);
// Indexes into the line corner list (4 points a line) in reading order:
// top to bottom, lines of one row left to right.
std::vector<int> ReadingOrder(const std::vector<cv::Point2f>& corners);

class ModuleHandler {
 public:
  explicit ModuleHandler(const EngineMaker& make = QUESSA::EngineFactory::Create);
  virtual ~ModuleHandler();
  ModuleHandler(const ModuleHandler&) = delete;
  ModuleHandler& operator=(const ModuleHandler&) = delete;

  int LoadModel(int type, const char* path);
  int LoadModelFromBuff(int type, const uint8_t* data, int32_t length);
  int LoadQuessaModel(int type, const char* path);
  int SetParamF(int, float) { return 0; }
  int SetParamS(int, const char*) { return -113; }
  int Do(GeneralOCRArgs* args, GeneralOCRRet* ret);
  void DbgPrint();
  int releaseRet();
  int initRet() { return 0; }

  // The steps of Do, open for tests.
  // scaled: img already resized to the detector's size, when the caller has it.
  bool det_forward(const cv::Mat& img, float* ratio_h, float* ratio_w, DetResults* results,
                   const cv::Mat* scaled = nullptr);
  void growing_text_line(const std::vector<cv::Mat>& labels, std::vector<std::vector<cv::Point>>* lines);
  void filter_poly(const cv::Mat& img, std::vector<std::vector<cv::Point>>* lines, const cv::Mat& prob,
                   std::vector<double>* scores, std::vector<cv::Mat>* strips, std::vector<cv::Point2f>* corners,
                   double threshold, float ratio_w, float ratio_h);
  // -1 on an engine failure, else 1 when upside down, 0 when upright.
  int orient_forward(const cv::Mat& strip);
  bool rec_forward(const cv::Mat& canvas, std::string* text);
  void initTable();
  const std::vector<std::string>& table() const { return table_; }
  // The table entry of a recognition class, or null beyond the table.
  const std::string* ClassText(int cls) const;
  void set_det_size(int h, int w) { det_img_h_ = h, det_img_w_ = w; }
  // Threads one picture's networks may use; takes effect for models loaded after.
  void set_threads(int threads) { threads_ = threads < 1 ? 1 : threads; }

 private:
  bool RunEngine(QUESSA::QuessaEngine* engine, const char* name, bool reshape, int h, int w,
                 const std::function<void(float*, int64_t)>& fill, std::vector<QUESSA::Tensor>* out);

  std::vector<std::string> table_;
  int det_img_h_ = 640;
  int det_img_w_ = 640;
  int output_stride_ = 1;
  int threads_ = 1;
  static constexpr uint64_t kMaxThreads = 16;
  bool db_map_ = false;  // the last detection output had one channel
  std::string map_name_ = "pred_maps";
  std::string label_name_ = "pred_labels";
  std::shared_ptr<QUESSA::QuessaEngine> engine_det_;
  std::shared_ptr<QUESSA::QuessaEngine> engine_rec_;
  std::shared_ptr<QUESSA::QuessaEngine> engine_orient_;
  bool det_loaded_ = false;
  bool rec_loaded_ = false;
  bool orient_loaded_ = false;
};

}  // namespace ombrix::module::general_ocr
