// The engine behind EngineFactory: runs an ONNX model on the CPU.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "executor.h"
#include "graph.h"
#include "quessa/quessa.h"
#include "work_pool.h"

namespace QUESSA::detail {

class OnnxEngine : public QuessaEngine {
 public:
  int Init(const Config& config) override;
  int GetInputConfig(std::vector<Tensor>* inputs) override;
  int SetInput(const std::vector<Tensor>& inputs) override;
  int Inference() override;
  int ReInferShape(int height, int width) override;
  int GetOutput(std::vector<Tensor>* outputs) override;
  int Release() override;
  const std::string& LastError() const override { return error_; }

 private:
  int Fail(int code, const std::string& why);
  void ConvertInput();
  // The size the model takes pictures of height x width at; false when
  // that is beyond what the engine takes.
  bool ModelSize(int height, int width, int64_t* mh, int64_t* mw) const;

  Config config_;
  std::unique_ptr<Graph> graph_;
  std::unique_ptr<WorkPool> pool_;  // before the executor that uses it
  std::unique_ptr<Executor> executor_;
  bool ready_ = false;
  bool ran_ = false;
  int channels_ = 3;
  int height_ = 0, width_ = 0;          // the caller's input size
  std::vector<float> input_;            // the caller's layout
  std::vector<float> model_input_;      // the model's layout
  std::vector<float> chw_;              // the caller's values scaled, before any resize
  Value model_value_;
  std::vector<std::vector<float>> outputs_;  // outputs turned to the caller's layout
  std::string error_;
};

}  // namespace QUESSA::detail
