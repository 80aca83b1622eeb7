// An inference engine that hands out prepared outputs and records its calls.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quessa/quessa.h"

namespace ombrix::testing {

// Keeps the module's diagnostics out of the test output for a scope.
struct QuietStderr {
  // gtest keeps one stderr capture at a time, so this must not be created while another capture is
  // open.
  QuietStderr() { ::testing::internal::CaptureStderr(); }
  ~QuietStderr() { (void)::testing::internal::GetCapturedStderr(); }
};

// The size set through ReInferShape or SetSize drives both the input buffer and the arguments of
// make_output; tests then read back the public fields.
class FakeEngine : public QUESSA::QuessaEngine {
 public:
  FakeEngine(std::string name, std::vector<std::string>* calls) : name_(std::move(name)), calls_(calls) {}

  int Init(const QUESSA::Config& config) override {
    Note("Init");
    config_ = config;
    return init_rc;
  }
  int GetInputConfig(std::vector<QUESSA::Tensor>* inputs) override {
    Note("GetInputConfig");
    // Refilled with -1 on each call, so cells the caller never writes stay recognisable; the
    // default 32 x 320 gives 30720 floats.
    input.assign(static_cast<size_t>(h_) * w_ * 3, -1.f);
    QUESSA::Tensor t;
    t.shape = {1, h_, w_, 3};
    // The tensor points into input itself, so what the caller writes there is what a test later
    // reads.
    t.data = input.data();
    inputs->assign(1, t);
    return 0;
  }
  int SetInput(const std::vector<QUESSA::Tensor>&) override {
    Note("SetInput");
    return 0;
  }
  int Inference() override {
    Note("Inference");
    ++runs;
    return inference_rc;
  }
  int ReInferShape(int height, int width) override {
    Note("ReInferShape");
    h_ = height, w_ = width;
    return 0;
  }
  int GetOutput(std::vector<QUESSA::Tensor>* outputs) override {
    Note("GetOutput");
    // Runs before shape and data are taken, because the hook may reallocate output. Without a hook
    // the fields go out as they stand.
    if (make_output) make_output(h_, w_, this);
    QUESSA::Tensor t;
    t.shape = output_shape;
    t.data = output.data();
    outputs->assign(1, t);
    return 0;
  }
  int Release() override {
    Note("Release");
    return 0;
  }
  const std::string& LastError() const override { return error_; }

  void SetSize(int h, int w) { h_ = h, w_ = w; }
  int init_rc = 0;
  int inference_rc = 0;
  int runs = 0;
  std::vector<float> input;
  std::vector<float> output;
  std::vector<int64_t> output_shape;
  std::function<void(int h, int w, FakeEngine*)> make_output;
  QUESSA::Config config_;

 private:
  void Note(const char* call) {
    // One list can serve several engines, so entries like "det.Init" show the order across them;
    // null turns recording off.
    if (calls_) calls_->push_back(name_ + "." + call);
  }
  std::string name_;
  std::vector<std::string>* calls_;
  std::string error_ = "fake";
  int h_ = 32, w_ = 320;
};

}  // namespace ombrix::testing
