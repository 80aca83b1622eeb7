// The inference library the OCR module runs its networks through: engines made
// by EngineFactory, configured once, fed and read through Tensor lists.
// Every operation answers 0 on success and a negative code otherwise; an
// engine whose Init failed refuses every later call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QUESSA {

constexpr int kOk = 0;
constexpr int kErrNotReady = -1;    // Init missing or failed
constexpr int kErrModel = -2;       // model bytes unreadable or unsupported
constexpr int kErrShape = -3;       // input shape the model cannot take
constexpr int kErrInference = -4;   // a kernel failed during Inference

// How the caller's input tensor maps onto the model's first input.
enum class Layout { kNCHW, kNHWC };

// The kernels an engine runs: the widest this processor has, or a narrower
// set (so that tests run every path on one machine). A set the processor
// lacks gives the next narrower one it has; kBlas is the portable one.
enum class Kernels { kWidest, kAvx2, kBlas };

struct Config {
  // Threads one inference may use: the caller's and threads - 1 workers of
  // the engine's own, with BLAS on one thread; 0: no workers, and the BLAS's
  // own setting (OPENBLAS_NUM_THREADS).
  int threads = 4;
  Kernels kernels = Kernels::kWidest;
  const uint8_t* model_data = nullptr;
  size_t model_size = 0;            // the engine copies what it needs
  int fp32 = 1;
  std::string cache_dir;
  std::string name;
  // Input adaptation, for models trained on another layout or scale than the
  // caller writes: the caller's tensor is in `layout`; channel c of every
  // element becomes value * scale[c] + bias[c]; when model_height is set, the
  // picture is resized (bilinear, aspect kept) to the model's fixed input
  // height, or to model_height when the model leaves its height free.
  Layout layout = Layout::kNCHW;
  float scale[3] = {1, 1, 1};
  float bias[3] = {0, 0, 0};
  int model_height = 0;
  int input_height = 0;             // initial input size, before any ReInferShape
  int input_width = 0;
};

// A view of an engine-owned buffer; valid until the engine's next call.
struct Tensor {
  std::string name;
  std::vector<int64_t> shape;
  float* data = nullptr;
  int exponent = 0;                 // values are fixed-point scaled by 2^exponent
  int64_t GetDataCount() const;
  int32_t InnerDim() const { return shape.empty() ? 0 : static_cast<int32_t>(shape.back()); }
};

class QuessaEngine {
 public:
  virtual ~QuessaEngine() = default;
  virtual int Init(const Config& config) = 0;
  virtual int GetInputConfig(std::vector<Tensor>* inputs) = 0;
  virtual int SetInput(const std::vector<Tensor>& inputs) = 0;
  virtual int Inference() = 0;
  virtual int ReInferShape(int height, int width) = 0;
  virtual int GetOutput(std::vector<Tensor>* outputs) = 0;
  virtual int Release() = 0;
  // Why the last call failed, for logs.
  virtual const std::string& LastError() const = 0;
};

class EngineFactory {
 public:
  static std::shared_ptr<QuessaEngine> Create();
};

}  // namespace QUESSA
