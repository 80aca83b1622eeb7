/*
 * Carries a picture from the caller's buffer through an ONNX network and back. Init loads the
 * graph, builds the executor and sizes the input; SetInput scales, reorders and resizes the
 * caller's values into the model's tensor, Inference runs the executor on it, and GetOutput
 * presents the results in the caller's layout. Two flags keep the order of calls: ready_ opens the
 * engine after Init, ran_ opens GetOutput after a good run. ReInferShape refills the input buffer
 * and drops the last result, so the caller fetches the buffer and sets its input again.
 */
#include "onnx_engine.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>

#include "fuse.h"

namespace QUESSA {

int64_t Tensor::GetDataCount() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  // A tensor without dimensions counts 0, not 1, so a default Tensor never passes SetInput's size
  // check.
  return shape.empty() ? 0 : n;
}

std::shared_ptr<QuessaEngine> EngineFactory::Create() { return std::make_shared<detail::OnnxEngine>(); }

namespace detail {
namespace {
// Largest picture side an engine takes; beyond it memory, not accuracy, rules.
constexpr int kMaxSide = 8192;
// Threads one engine runs at most.
constexpr int kMaxThreads = 64;
// Values of the picture the model takes at most (as many as any value of the
// executor's), and its channels.
constexpr int64_t kMaxModelInput = int64_t{1} << 28;
constexpr int64_t kMaxChannels = 64;

// Bilinear resize of one plane (half-pixel centres, like the pictures the
// models were trained on). The columns' sources and weights are the same on
// every row: worked out once.
void ResizePlane(const float* src, int h, int w, float* dst, int oh, int ow) {
  float fy = float(h) / float(oh), fx = float(w) / float(ow);
  thread_local std::vector<int> x0, x1;
  thread_local std::vector<float> wx;
  x0.resize(static_cast<size_t>(ow)), x1.resize(static_cast<size_t>(ow)), wx.resize(static_cast<size_t>(ow));
  for (int x = 0; x < ow; ++x) {
    // Widening 4 columns to 8 gives fx = 0.5: column 1 samples at 0.25, a quarter of the way from
    // source 0 to 1. Column 0 would fall at -0.25 and is held at 0.
    float sx = std::max((float(x) + 0.5f) * fx - 0.5f, 0.f);
    // At the right edge both sources are the last column: in the same example column 7 samples at
    // 3.25, and x0 = x1 = 3 repeats the edge value.
    x0[x] = std::min(int(sx), w - 1), x1[x] = std::min(x0[x] + 1, w - 1);
    wx[x] = sx - float(x0[x]);
  }
  for (int y = 0; y < oh; ++y) {
    float sy = std::max((float(y) + 0.5f) * fy - 0.5f, 0.f);
    int y0 = std::min(int(sy), h - 1), y1 = std::min(y0 + 1, h - 1);
    float wy = sy - float(y0);
    const float* r0 = src + y0 * w;
    const float* r1 = src + y1 * w;
    for (int x = 0; x < ow; ++x) {
      float top = r0[x0[x]] + (r0[x1[x]] - r0[x0[x]]) * wx[x];
      float bot = r1[x0[x]] + (r1[x1[x]] - r1[x0[x]]) * wx[x];
      dst[y * ow + x] = top + (bot - top) * wy;
    }
  }
}
}  // namespace

// Returns the code so that callers can fail in one statement. Success does not clear error_, so
// the text means something only right after a failure.
int OnnxEngine::Fail(int code, const std::string& why) {
  error_ = why;
  return code;
}

int OnnxEngine::Init(const Config& config) {
  // A second Init starts from nothing; a return before ready_ is set leaves the engine refusing
  // calls.
  Release();
  config_ = config;
  auto graph = std::make_unique<Graph>();
  if (Status st = LoadGraph(config.model_data, config.model_size, graph.get()); !st.ok()) {
    return Fail(kErrModel, st.Wrap(config.name).message());
  }
  if (graph->input_shape.size() != 4) return Fail(kErrModel, config.name + ": input is not N, C, H, W");
  // Checked before the count is narrowed to int below. A free channel dimension (-1) passes and is
  // taken as 3.
  if (graph->input_shape[1] > kMaxChannels) return Fail(kErrModel, config.name + ": too many input channels");
  (void)FuseHardSwish(graph.get());  // how many is of no consequence
  (void)FuseConvEpilogues(graph.get());
  std::unique_ptr<Executor> executor;
  if (Status st = Executor::Create(graph.get(), &executor); !st.ok()) return Fail(kErrModel, st.Wrap(config.name).message());
  channels_ = graph->input_shape[1] > 0 ? static_cast<int>(graph->input_shape[1]) : 3;
  if (channels_ > 3 && config.layout == Layout::kNHWC) return Fail(kErrModel, config.name + ": more than 3 channels");
  // Moving the unique_ptr leaves the Graph at its address, so the pointer given to
  // Executor::Create stays good.
  graph_ = std::move(graph);
  executor_ = std::move(executor);
  executor_->set_isa(SupportedIsa(config.kernels == Kernels::kWidest ? Isa::kAvx512
                                  : config.kernels == Kernels::kAvx2 ? Isa::kAvx2
                                                                     : Isa::kBlas));
  if (config.threads > 1) {
    pool_ = std::make_unique<WorkPool>(std::min(config.threads, kMaxThreads));
    executor_->set_pool(pool_.get());
  }
  config_.model_data = nullptr;  // the caller frees its bytes after Init
  // Set before the first ReInferShape, which refuses an engine that is not ready, and taken back
  // if that call fails.
  ready_ = true;
  // A free dimension, -1 in the graph, starts at 32 unless the caller gave a size.
  int h = config.input_height > 0 ? config.input_height : static_cast<int>(std::max<int64_t>(graph_->input_shape[2], 32));
  int w = config.input_width > 0 ? config.input_width : static_cast<int>(std::max<int64_t>(graph_->input_shape[3], 32));
  int rc = ReInferShape(h, w);
  if (rc != kOk) ready_ = false;
  return rc;
}

int OnnxEngine::ReInferShape(int height, int width) {
  if (!ready_) return Fail(kErrNotReady, "engine not initialised");
  if (height <= 0 || width <= 0 || height > kMaxSide || width > kMaxSide) {
    return Fail(kErrShape, "input size " + std::to_string(height) + "x" + std::to_string(width) + " out of range");
  }
  const Shape& fixed = graph_->input_shape;
  bool scaled = config_.model_height > 0;
  // With model_height set, a size other than the model's is no error: ConvertInput resizes to it.
  if (!scaled && ((fixed[2] > 0 && fixed[2] != height) || (fixed[3] > 0 && fixed[3] != width))) {
    return Fail(kErrShape, "the model takes only " + ShapeText(fixed));
  }
  if (int64_t mh, mw; !ModelSize(height, width, &mh, &mw)) {
    return Fail(kErrShape, "the model's input size for " + std::to_string(height) + "x" + std::to_string(width) +
                               " out of range");
  }
  height_ = height, width_ = width;
  // May move the buffer, so data pointers from an earlier GetInputConfig no longer hold.
  input_.assign(static_cast<size_t>(height) * width * channels_, 0.f);
  ran_ = false;
  return kOk;
}

bool OnnxEngine::ModelSize(int height, int width, int64_t* mh, int64_t* mw) const {
  *mh = height, *mw = width;
  if (config_.model_height > 0) {
    const Shape& fixed = graph_->input_shape;
    *mh = fixed[2] > 0 ? fixed[2] : config_.model_height;
    // Keeps the products below within 64 bits. A 96x640 picture at model height 48 becomes 320
    // wide; a very narrow one keeps at least one column.
    if (*mh > kMaxSide) return false;
    *mw = fixed[3] > 0 ? fixed[3] : std::max<int64_t>(1, std::lround(double(width) * double(*mh) / height));
  }
  // Bounds mh * mw * channels_ by dividing, so no large product is formed: at height 48 with 3
  // channels, mw may reach 1864135.
  return *mw <= kMaxModelInput / (*mh * channels_);
}

int OnnxEngine::GetInputConfig(std::vector<Tensor>* inputs) {
  if (!ready_) return Fail(kErrNotReady, "engine not initialised");
  Tensor t;
  t.name = graph_->value_names[graph_->input];
  if (config_.layout == Layout::kNHWC) {
    t.shape = {1, height_, width_, channels_};
  } else {
    t.shape = {1, channels_, height_, width_};
  }
  t.data = input_.data();
  inputs->assign(1, t);
  return kOk;
}

int OnnxEngine::SetInput(const std::vector<Tensor>& inputs) {
  if (!ready_) return Fail(kErrNotReady, "engine not initialised");
  if (inputs.empty() || inputs[0].GetDataCount() != static_cast<int64_t>(input_.size())) {
    return Fail(kErrShape, "input tensor does not match the input size");
  }
  // The caller may have written straight into the buffer GetInputConfig handed out; then there is
  // nothing to copy.
  if (inputs[0].data != input_.data()) std::copy_n(inputs[0].data, input_.size(), input_.begin());
  ConvertInput();
  return kOk;
}

// Caller's layout and scale to the model's, resized to the model's height.
void OnnxEngine::ConvertInput() {
  size_t plane = static_cast<size_t>(height_) * width_;
  std::vector<float>& chw = chw_;  // kept from call to call, every value written
  chw.resize(plane * channels_);
  for (int c = 0; c < channels_; ++c) {
    float sc = c < 3 ? config_.scale[c] : 1.f, bc = c < 3 ? config_.bias[c] : 0.f;
    float* dst = chw.data() + c * plane;
    if (config_.layout == Layout::kNHWC) {
      // Interleaved to planar: with 3 channels, channel 1 of pixel 2 is read from input_[7].
      for (size_t k = 0; k < plane; ++k) dst[k] = input_[k * channels_ + c] * sc + bc;
    } else {
      for (size_t k = 0; k < plane; ++k) dst[k] = input_[c * plane + k] * sc + bc;
    }
  }
  int64_t mh, mw;
  (void)ModelSize(height_, width_, &mh, &mw);  // within bounds: ReInferShape checked
  model_value_.shape = {1, channels_, mh, mw};
  if (mh == height_ && mw == width_) {
    // Trades buffers instead of copying; chw_ gets the old model input, whose size the next call
    // corrects.
    std::swap(model_input_, chw);
  } else {
    model_input_.resize(static_cast<size_t>(mh * mw * channels_));
    for (int c = 0; c < channels_; ++c) {
      ResizePlane(chw.data() + c * plane, height_, width_, model_input_.data() + c * mh * mw, int(mh), int(mw));
    }
  }
  // Taken last, since the swap or resize above changes where the data lies. Inference reads a null
  // here as no input set.
  model_value_.f = model_input_.data();
}

int OnnxEngine::Inference() {
  if (!ready_) return Fail(kErrNotReady, "engine not initialised");
  if (model_value_.f == nullptr) return Fail(kErrShape, "no input set");
  // 0 leaves OpenBLAS as configured (OPENBLAS_NUM_THREADS, else every
  // core). Otherwise BLAS keeps to the calling thread and the engine's own
  // workers split the kernels: OpenBLAS's spin between these small products.
  if (config_.threads > 0) openblas_set_num_threads(1);
  // Cleared first, so a failed run cannot leave GetOutput handing out an earlier result.
  ran_ = false;
  if (Status st = executor_->Run(model_value_); !st.ok()) return Fail(kErrInference, st.Wrap(config_.name).message());
  ran_ = true;
  return kOk;
}

int OnnxEngine::GetOutput(std::vector<Tensor>* outputs) {
  if (!ready_) return Fail(kErrNotReady, "engine not initialised");
  if (!ran_) return Fail(kErrInference, "no inference result");
  outputs->clear();
  outputs_.resize(graph_->outputs.size());
  for (size_t k = 0; k < graph_->outputs.size(); ++k) {
    const Value& v = executor_->Output(k);
    if (v.is_int) return Fail(kErrInference, "integer output unsupported");
    Tensor t;
    t.name = graph_->value_names[graph_->outputs[k]];
    t.shape = v.shape;
    // Points at the executor's buffer without a copy, unless the layout has to change below.
    t.data = v.f;
    // Picture-shaped outputs follow the caller's layout.
    if (config_.layout == Layout::kNHWC && v.shape.size() == 4 && v.shape[1] > 1) {
      int64_t c = v.shape[1], plane = v.shape[2] * v.shape[3];
      outputs_[k].resize(static_cast<size_t>(v.count()));
      for (int64_t n = 0; n < v.shape[0]; ++n) {
        for (int64_t ch = 0; ch < c; ++ch) {
          // With 3 channels and planes of 4 values, channel 1 at position 2 moves from index 6 to
          // 7.
          for (int64_t p = 0; p < plane; ++p) outputs_[k][(n * plane + p) * c + ch] = v.f[(n * c + ch) * plane + p];
        }
      }
      t.shape = {v.shape[0], v.shape[2], v.shape[3], c};
      t.data = outputs_[k].data();
    } else if (config_.layout == Layout::kNHWC && v.shape.size() == 4) {
      // A single channel lies in memory the same way in both layouts, so only the shape is
      // rewritten.
      t.shape = {v.shape[0], v.shape[2], v.shape[3], v.shape[1]};
    }
    outputs->push_back(std::move(t));
  }
  return kOk;
}

int OnnxEngine::Release() {
  ready_ = false;
  ran_ = false;
  // The executor goes first, as it was given pointers to both the pool and the graph.
  executor_.reset();
  pool_.reset();
  graph_.reset();
  input_.clear();
  model_input_.clear();
  chw_.clear();
  model_value_ = Value{};
  outputs_.clear();
  return kOk;
}

}  // namespace detail
}  // namespace QUESSA
