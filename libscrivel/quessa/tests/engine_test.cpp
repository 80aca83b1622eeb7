// The engine against onnxruntime's outputs for the three OCR models on fixed
// inputs (reference/make_reference.js), and its refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <tuple>
#include <nlohmann/json.hpp>
#include <onnx/onnx_pb.h>

#include "quessa/quessa.h"

namespace {

// A path that cannot be opened gives an empty vector and no error, so a missing file shows only in
// what the caller checks next: Init's result or the size.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Same formulas as make_reference.js.
void FillPattern(float* x, int64_t n, const std::string& kind = "wave", int64_t h = 0, int64_t w = 1) {
  // The wave ignores h and w; bars needs both above zero, since it divides by them.
  for (int64_t i = 0; i < n; ++i) {
    if (kind == "bars") {
      // The remainder by h restarts the rows in each channel, so all channels get the same
      // picture. With h = 48 and w = 320, value 18561 is column 1 of row 58, which is row 10 of
      // the second channel, and so dark.
      int64_t col = i % w, row = (i / w) % h;
      x[i] = row > 8 && row < 40 && col % 16 < 3 ? -1.f : 1.f;
    } else {
      // Worked out in double, as JavaScript numbers are, and narrowed once at the end, so both
      // sides feed the same values.
      x[i] = static_cast<float>(0.9 * std::sin(0.01 * double(i)) + 0.6 * std::cos(0.0037 * double(i) + 1.0));
    }
  }
}

// Init's result goes to *rc and the engine is returned even when Init failed, so the caller can
// still print LastError. The caller owns the bytes because the config holds only a pointer to
// them, and a test may use them for another Init.
std::shared_ptr<QUESSA::QuessaEngine> Load(const std::string& file, std::vector<uint8_t>* bytes, int* rc,
                                           QUESSA::Kernels kernels = QUESSA::Kernels::kWidest) {
  *bytes = ReadFile(std::string(QUESSA_MODELS) + "/" + file);
  auto engine = QUESSA::EngineFactory::Create();
  QUESSA::Config config;
  config.model_data = bytes->data();
  config.model_size = bytes->size();
  config.name = file;
  config.kernels = kernels;
  *rc = engine->Init(config);
  return engine;
}

// Each model with each kernel set the engine can be told to use.
class ReferenceTest : public ::testing::TestWithParam<std::tuple<const char*, QUESSA::Kernels>> {};

TEST_P(ReferenceTest, MatchesOnnxRuntime) {
  // This names a reference, not a model: the model's file name is read from the reference, so two
  // references can share one model.
  const std::string name = std::get<0>(GetParam());
  std::ifstream in(std::string(QUESSA_REFERENCE) + "/" + name + ".json");
  ASSERT_TRUE(in) << name;
  nlohmann::json ref = nlohmann::json::parse(in);
  std::vector<uint8_t> bytes;
  int rc;
  auto engine = Load(ref["model"], &bytes, &rc, std::get<1>(GetParam()));
  ASSERT_EQ(rc, 0) << engine->LastError();
  bytes.clear();  // the engine keeps what it needs
  auto shape = ref["input_shape"].get<std::vector<int64_t>>();
  ASSERT_EQ(engine->ReInferShape(int(shape[2]), int(shape[3])), 0) << engine->LastError();
  std::vector<QUESSA::Tensor> inputs, outputs;
  // Asked for after ReInferShape, since the shape and the buffer to fill follow from the size set
  // there.
  ASSERT_EQ(engine->GetInputConfig(&inputs), 0);
  ASSERT_EQ(inputs[0].shape, shape);
  FillPattern(inputs[0].data, inputs[0].GetDataCount(), ref["pattern"], shape[2], shape[3]);
  ASSERT_EQ(engine->SetInput(inputs), 0);
  // Twice: the second run goes through the folded plan and the reused buffers.
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(engine->Inference(), 0) << engine->LastError();
    ASSERT_EQ(engine->GetOutput(&outputs), 0);
    ASSERT_EQ(outputs[0].shape, ref["output_shape"].get<std::vector<int64_t>>());
    // The reference holds every step-th output value: with a step of 7, values[3] is compared with
    // data[21].
    int64_t step = ref["step"];
    auto values = ref["values"].get<std::vector<float>>();
    float worst = 0;
    for (size_t k = 0; k < values.size(); ++k) worst = std::max(worst, std::fabs(outputs[0].data[k * step] - values[k]));
    EXPECT_LT(worst, 1e-3f) << "run " << run;
    // The sampled values can miss an error between them, so the largest class of each row is
    // checked too, by index and by value. These lists set the number of rows checked; empty ones
    // skip the loop.
    auto best = ref["best"].get<std::vector<int>>();
    auto top = ref["top"].get<std::vector<float>>();
    int32_t classes = outputs[0].InnerDim();
    for (size_t t = 0; t < best.size(); ++t) {
      const float* row = outputs[0].data + t * classes;
      EXPECT_EQ(std::max_element(row, row + classes) - row, best[t]) << "step " << t;
      EXPECT_NEAR(row[best[t]], top[t], 1e-3f);
    }
  }
  EXPECT_EQ(engine->Release(), 0);
}

// Four references with three kernel sets make twelve tests.
INSTANTIATE_TEST_SUITE_P(Models, ReferenceTest,
                         ::testing::Combine(::testing::Values("det", "rec", "rec_bars", "orient"),
                                            ::testing::Values(QUESSA::Kernels::kWidest, QUESSA::Kernels::kAvx2,
                                                              QUESSA::Kernels::kBlas)),
                         [](const ::testing::TestParamInfo<ReferenceTest::ParamType>& info) {
                           // The suffix keeps test names unique, as GoogleTest requires, for
                           // example rec_bars_avx2. Any set but the first two is called blas, so
                           // another one added to the list needs its own suffix here.
                           const QUESSA::Kernels k = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param)) + "_" +
                                  (k == QUESSA::Kernels::kWidest ? "widest" : k == QUESSA::Kernels::kAvx2 ? "avx2" : "blas");
                         });

// A model whose picture input has absurd fixed sizes (a height beyond the
// largest picture side, a width whose product with it leaves the engine's
// limits, channels beyond 32 bits) is refused when the engine scales
// pictures to it, before any size is worked out from them.
TEST(EngineTest, RefusesAbsurdInputSizes) {
  // Batch, channels, height, width; -1 stands for a size left open.
  const std::vector<std::vector<int64_t>> shapes = {
      {1, 1, 100000, -1}, {1, 1, 48, int64_t{1} << 40}, {1, int64_t{1} << 32, 48, -1}};
  for (const auto& shape : shapes) {
    onnx::ModelProto model;
    model.add_opset_import()->set_version(13);
    onnx::GraphProto* g = model.mutable_graph();
    onnx::ValueInfoProto* x = g->add_input();
    x->set_name("x");
    for (int64_t d : shape) {
      auto* dim = x->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim();
      // The dimension is added even when it gets no value, so the input keeps its four dimensions.
      if (d > 0) dim->set_dim_value(d);
    }
    onnx::NodeProto* relu = g->add_node();
    relu->set_op_type("Relu");
    relu->add_input("x");
    relu->add_output("y");
    g->add_output()->set_name("y");
    const std::string bytes = model.SerializeAsString();
    QUESSA::Config config;
    config.model_data = reinterpret_cast<const uint8_t*>(bytes.data());
    config.model_size = bytes.size();
    // The model height is what turns scaling on: 32 rows of 100 columns would become 48 rows of
    // 150.
    config.model_height = 48;
    config.input_height = 32, config.input_width = 100;
    auto engine = QUESSA::EngineFactory::Create();
    EXPECT_NE(engine->Init(config), 0) << shape[1] << " x " << shape[2] << " x " << shape[3];
  }
}

TEST(EngineTest, RefusesWhatItCannotRun) {
  auto engine = QUESSA::EngineFactory::Create();
  std::vector<QUESSA::Tensor> tensors;
  // Nothing loaded: every call refuses.
  EXPECT_EQ(engine->GetInputConfig(&tensors), QUESSA::kErrNotReady);
  EXPECT_EQ(engine->Inference(), QUESSA::kErrNotReady);
  EXPECT_EQ(engine->GetOutput(&tensors), QUESSA::kErrNotReady);

  QUESSA::Config config;
  const char junk[] = "not a model at all";
  config.model_data = reinterpret_cast<const uint8_t*>(junk);
  // Counts the closing zero too, 19 bytes in all.
  config.model_size = sizeof junk;
  EXPECT_EQ(engine->Init(config), QUESSA::kErrModel);
  EXPECT_EQ(engine->Inference(), QUESSA::kErrNotReady);

  // A truncated model is refused at Init, never run.
  std::vector<uint8_t> bytes = ReadFile(std::string(QUESSA_MODELS) + "/ch_ppocr_mobile_v2.0_cls_infer.onnx");
  // Without this a missing file would give an empty model, whose refusal could pass for that of a
  // truncated one.
  ASSERT_GT(bytes.size(), 1000u);
  config.model_data = bytes.data();
  config.model_size = bytes.size() / 2;
  EXPECT_NE(engine->Init(config), 0);
  EXPECT_EQ(engine->Inference(), QUESSA::kErrNotReady);
}

TEST(EngineTest, RecognitionHeightIsFixedUnlessScaled) {
  std::vector<uint8_t> bytes;
  int rc;
  auto engine = Load("ch_PP-OCRv4_rec_infer.onnx", &bytes, &rc);
  ASSERT_EQ(rc, 0) << engine->LastError();
  // Wrong height with a modest width, then the right height with an excessive width, so each call
  // tests one limit.
  EXPECT_EQ(engine->ReInferShape(32, 160), QUESSA::kErrShape);
  EXPECT_EQ(engine->ReInferShape(48, 100000), QUESSA::kErrShape);

  // With a model height the caller's 32-row strip is scaled to 48 rows.
  QUESSA::Config config;
  // The same engine is initialised again, from bytes that Load left in this test's vector.
  config.model_data = bytes.data();
  config.model_size = bytes.size();
  config.layout = QUESSA::Layout::kNHWC;
  config.model_height = 48;
  ASSERT_EQ(engine->Init(config), 0);
  // The size is the caller's, not the model's: scaling 32 rows to 48 takes 320 columns to 320 * 48
  // / 32 = 480.
  ASSERT_EQ(engine->ReInferShape(32, 320), 0);
  std::vector<QUESSA::Tensor> tensors;
  ASSERT_EQ(engine->GetInputConfig(&tensors), 0);
  // Still the caller's 32 rows, with channels last as the layout asks.
  EXPECT_EQ(tensors[0].shape, (std::vector<int64_t>{1, 32, 320, 3}));
  // The default wave is enough, as only the output's shape is checked here.
  FillPattern(tensors[0].data, tensors[0].GetDataCount());
  ASSERT_EQ(engine->SetInput(tensors), 0);
  ASSERT_EQ(engine->Inference(), 0) << engine->LastError();
  ASSERT_EQ(engine->GetOutput(&tensors), 0);
  // 480 model columns, one step per 8.
  EXPECT_EQ(tensors[0].shape, (std::vector<int64_t>{1, 60, 6625}));
}

}  // namespace
