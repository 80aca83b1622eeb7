// Times the OCR module on pictures: the whole recognition (Do) and the time
// spent inside the three networks, and with --dump writes every network
// input (as the module hands it over) so onnxruntime can run the same ones.
// Usage: ocr_bench MODEL_DIR [--dump DIR] [--runs N] [--threads N] PICTURE...
// Prints one line per picture: name, Do ms, network ms, lines (best of runs).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "ocr/module_handler.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace go = ombrix::module::general_ocr;

// Shared by main and every TimedEngine through a plain pointer, so it must outlive them. engine_ms
// is zeroed before each Do, while call runs on across pictures so that dump file names do not
// repeat. A non-null index is what switches saving on.
struct Totals {
  double engine_ms = 0;
  std::string dump_dir;
  int call = 0;
  std::ofstream* index = nullptr;
};

// Passes every call through, timing inferences and saving inputs.
class TimedEngine : public QUESSA::QuessaEngine {
 public:
  TimedEngine(std::shared_ptr<QUESSA::QuessaEngine> inner, Totals* totals) : inner_(std::move(inner)), t_(totals) {}
  int Init(const QUESSA::Config& c) override {
    // The copy is kept for Dump, which needs the name, scale, bias and model height long after
    // Init.
    config_ = c;
    return inner_->Init(c);
  }
  int GetInputConfig(std::vector<QUESSA::Tensor>* in) override { return inner_->GetInputConfig(in); }
  int SetInput(const std::vector<QUESSA::Tensor>& in) override {
    // Saving comes before the clock starts, so disk writes stay out of engine_ms. Only the first
    // tensor is saved.
    if (t_->index != nullptr && !in.empty()) Dump(in[0]);
    auto t0 = Clock::now();
    int rc = inner_->SetInput(in);
    // Input hand-over counts as network time together with Inference; reshaping and fetching the
    // output do not.
    t_->engine_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return rc;
  }
  int Inference() override {
    auto t0 = Clock::now();
    int rc = inner_->Inference();
    t_->engine_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return rc;
  }
  int ReInferShape(int h, int w) override { return inner_->ReInferShape(h, w); }
  int GetOutput(std::vector<QUESSA::Tensor>* out) override { return inner_->GetOutput(out); }
  int Release() override { return inner_->Release(); }
  const std::string& LastError() const override { return inner_->LastError(); }

 private:
  void Dump(const QUESSA::Tensor& t) {
    std::string file = "call" + std::to_string(t_->call++) + ".f32";
    // The file holds bare 4-byte values with no header, so it can be read back only with the shape
    // from its index line.
    std::ofstream(t_->dump_dir + "/" + file, std::ios::binary)
        .write(reinterpret_cast<const char*>(t.data), static_cast<std::streamsize>(t.GetDataCount() * 4));
    // model, h, w, scale x3, bias x3, model height, file
    *t_->index << config_.name << ' ' << t.shape[1] << ' ' << t.shape[2];
    for (float v : config_.scale) *t_->index << ' ' << v;
    for (float v : config_.bias) *t_->index << ' ' << v;
    *t_->index << ' ' << config_.model_height << ' ' << file << '\n';
  }
  std::shared_ptr<QUESSA::QuessaEngine> inner_;
  Totals* t_;
  QUESSA::Config config_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ocr_bench MODEL_DIR [--dump DIR] [--runs N] PICTURE...\n");
    return 2;
  }
  std::string models = argv[1];
  Totals totals;
  int runs = 3;
  int threads = 1;  // threads one picture may use
  std::vector<std::string> pictures;
  for (int i = 2; i < argc; ++i) {
    // An option counts only when a value follows it; as the last argument it is taken for a
    // picture path.
    if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) {
      totals.dump_dir = argv[++i];
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else {
      pictures.push_back(argv[i]);
    }
  }
  // Each engine the handler asks for is wrapped and reports into the same totals. These are
  // declared before the handler and so are destroyed after it.
  go::ModuleHandler handler([&] { return std::make_shared<TimedEngine>(QUESSA::EngineFactory::Create(), &totals); });
  handler.set_threads(threads);
  // Model numbers start at 1, so slot 0 of the table is a filler: 1 loads det.model, 2 rec.model
  // and 3 orient.model.
  for (int t = 1; t <= 3; ++t) {
    static const char* files[] = {"", "det.model", "rec.model", "orient.model"};
    if (handler.LoadQuessaModel(t, (models + "/" + files[t]).c_str()) != 0) return 1;
  }
  // One result is reused for all pictures and runs, so the line count printed below comes from the
  // last run.
  static GeneralOCRRet ret;
  for (const auto& path : pictures) {
    cv::Mat img = cv::imread(path, cv::IMREAD_COLOR);
    if (img.empty()) return 1;
    // The arguments point into img's own pixels, so img must live until the last Do. step[0] is
    // the length of a row in bytes, which may exceed the width times three when rows are padded.
    GeneralOCRArgs args{{img.data, 2, img.cols, img.rows, int32_t(img.step[0]), 0}, 640};
    // The two minima are kept apart and may come from different runs, so their difference is not
    // the rest of any single run.
    double best_do = 1e18, best_engine = 1e18;
    for (int r = 0; r < runs; ++r) {
      std::ofstream index;
      // Only the first run saves inputs, so each picture is dumped once. That run's Do time
      // includes the writing; with more runs the minimum can come from one without it.
      if (!totals.dump_dir.empty() && r == 0) {
        // For "a/b.png" this gives "b.png". Without a slash find_last_of returns npos, which plus
        // 1 wraps to 0 and keeps the whole path.
        std::string base = path.substr(path.find_last_of('/') + 1);
        index.open(totals.dump_dir + "/" + base + ".calls");
        totals.index = &index;
      }
      totals.engine_ms = 0;
      auto t0 = Clock::now();
      if (handler.Do(&args, &ret) != 0) return 1;
      best_do = std::min(best_do, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      best_engine = std::min(best_engine, totals.engine_ms);
      // index dies at the end of this pass, so the shared pointer is cleared first; the next run
      // would otherwise write through a dangling one.
      totals.index = nullptr;
    }
    std::printf("%s %.1f %.1f %d\n", path.substr(path.find_last_of('/') + 1).c_str(), best_do, best_engine, ret.count);
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB. It is the peak of the whole process, model loading and all
  // pictures included.
  std::printf("peak_kib %ld\n", ru.ru_maxrss);
  return 0;
}
