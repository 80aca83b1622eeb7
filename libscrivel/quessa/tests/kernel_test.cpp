// Kernel registration by operator and operator-set range: each version runs
// the kernel of its own meaning, and a version without one is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>

#include "executor.h"
#include "ops.h"
#include "test_arena.h"

namespace QUESSA::detail {
namespace {

TEST(KernelRegistry, PicksTheRegistrationOfTheModelsOperatorSet) {
  struct Case {
    const char* op;
    int64_t opset;
    int64_t first;  // of the registration found; 0: none
  };
  const Case cases[] = {
      {"Softmax", 9, 1},     {"Softmax", 12, 1},    {"Softmax", 13, 13},    {"Softmax", 21, 13},
      {"Clip", 10, 1},       {"Clip", 11, 11},      {"Slice", 9, 1},        {"Slice", 10, 10},
      {"Squeeze", 12, 1},    {"Squeeze", 13, 13},   {"Resize", 9, 0},       {"Resize", 10, 10},
      {"Resize", 11, 11},    {"ReduceMean", 17, 1}, {"ReduceMean", 18, 0},  {"Add", 6, 0},
      {"Add", 7, 7},         {"Reshape", 4, 0},     {"Cast", 5, 0},         {"Shape", 15, 15},
      {"HardSwish", 9, 1},   {"Softmax@13", 13, 0}, {"NoSuchOp", 11, 0},    {"Conv", 0, 0},
  };
  for (const Case& c : cases) {
    const KernelDef* def = FindKernel(c.op, c.opset);
    EXPECT_EQ(def == nullptr ? 0 : def->first, c.first) << c.op << " at " << c.opset;
  }
}

Value Floats(Shape shape, std::deque<std::vector<float>>* store) {
  Value v;
  v.shape = std::move(shape);
  store->emplace_back(static_cast<size_t>(Count(v.shape)), 1.f);
  v.f = store->back().data();
  return v;
}

Attr Ints(std::vector<int64_t> ints) {
  Attr a;
  a.ints = std::move(ints);
  return a;
}

// One node run by the kernel its operator set selects: ok and the output
// shape, or the failure text.
std::string RunAt(const Node& node, int64_t opset, const Inputs& in) {
  const KernelDef* def = FindKernel(node.op, opset);
  if (def == nullptr) return "none";
  VectorArena arena;
  Value y;
  Status st = def->fn(node, in, {&y}, arena);
  return st.ok() ? ShapeText(y.shape) : st.message();
}

// A node that carries the older attributes is read as its operator set
// says, never by what it happens to carry.
TEST(KernelRegistry, AttributesCountOnlyWhereTheirVersionHasThem) {
  std::deque<std::vector<float>> store;
  Value x = Floats({1, 4, 1}, &store);
  Node squeeze{"Squeeze", "sq", {0}, {1}, {{"axes", Ints({0})}}};
  Node slice{"Slice", "sl", {0}, {1}, {{"starts", Ints({1})}, {"ends", Ints({3})}, {"axes", Ints({1})}}};
  struct Case {
    const Node* node;
    int64_t opset;
    std::string want;
  };
  const Case cases[] = {
      {&squeeze, 12, "[4,1]"},  // the attribute's axis
      {&squeeze, 13, "[4]"},    // no axes input: every axis of size 1
      {&slice, 9, "[1,2,1]"},
      {&slice, 10, "Slice needs 3 inputs"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunAt(*c.node, c.opset, {&x}), c.want) << c.node->op << " at " << c.opset;
  }
}

// Softmax over the last axis, rows shorter than a vector, one lane over,
// the recognition network's 6625 classes, values far below the row's
// largest (whose exp is zero) and a row of equal values: the definition's
// values, in double, with every kernel set.
TEST(SoftmaxKernel, MatchesTheDefinitionOnEveryPath) {
  struct Case {
    int64_t rows, n;
    float spread;  // values in [-spread, spread]
  };
  const Case cases[] = {{3, 1, 5.f}, {2, 15, 20.f}, {2, 16, 20.f}, {3, 17, 20.f}, {2, 6625, 30.f}, {2, 40, 2000.f}, {1, 33, 0.f}};
  for (const Case& c : cases) {
    std::deque<std::vector<float>> store;
    Value x = Floats({1, c.rows, c.n}, &store);
    for (int64_t k = 0; k < x.count(); ++k) x.f[k] = c.spread * static_cast<float>(std::sin(0.7 * double(k) + 0.3));
    std::vector<double> want(static_cast<size_t>(x.count()));
    for (int64_t r = 0; r < c.rows; ++r) {
      const float* row = x.f + r * c.n;
      // The difference to the largest in float, as the kernel has it (the
      // float sums of long rows stay within 1e-5 of the double one).
      const float top = *std::max_element(row, row + c.n);
      double sum = 0;
      for (int64_t k = 0; k < c.n; ++k) sum += std::exp(double(row[k] - top));
      for (int64_t k = 0; k < c.n; ++k) want[r * c.n + k] = std::exp(double(row[k] - top)) / sum;
    }
    Node node{"Softmax", "sm", {0}, {1}, {}};
    for (Isa isa : {Isa::kBlas, Isa::kAvx2, Isa::kAvx512}) {
      VectorArena arena(nullptr, SupportedIsa(isa));
      Value y;
      ASSERT_TRUE(FindKernel("Softmax", 13)->fn(node, {&x}, {&y}, arena).ok());
      for (size_t k = 0; k < want.size(); ++k) {
        ASSERT_NEAR(y.f[k], want[k], 1e-5 * want[k] + 1e-37) << int(isa) << ", rows of " << c.n << ", value " << k;
      }
    }
  }
}

// An arena that refuses every output, as the executor refuses one too large.
class RefusingArena : public Arena {
 public:
  float* Floats(Value* v, const Shape& shape) override {
    v->is_int = false;
    v->shape = shape;
    v->f = nullptr;
    return nullptr;
  }
};

// Kernels whose output can outgrow their inputs (broadcasts, padded pools,
// upscales, joins, and copies or slices of a large weight): a refused
// output is left for the executor to report, never written.
TEST(Kernels, LeaveARefusedOutputUnwritten) {
  std::deque<std::vector<float>> store;
  Value x = Floats({1, 1, 4, 4}, &store), scales = Floats({4}, &store), to;
  scales.f[2] = scales.f[3] = 2.f;
  to.is_int = true, to.shape = {2}, to.i = {4, 4};
  Attr axis;
  axis.i = 3;
  struct Case {
    Node node;
    int64_t opset;
    Inputs in;
  };
  const Case cases[] = {
      {Node{"Add", "add", {0, 1}, {2}, {}}, 13, {&x, &x}},
      {Node{"MaxPool", "pool", {0}, {1}, {{"kernel_shape", Ints({2, 2})}}}, 13, {&x}},
      {Node{"Resize", "up", {0, 1}, {2}, {}}, 10, {&x, &scales}},
      {Node{"Concat", "join", {0, 1}, {2}, {{"axis", axis}}}, 13, {&x, &x}},
      {Node{"Slice", "part", {0}, {1}, {{"starts", Ints({1})}, {"ends", Ints({3})}, {"axes", Ints({3})}}}, 1, {&x}},
      {Node{"Reshape", "flat", {0, 1}, {2}, {}}, 13, {&x, &to}},
  };
  for (const Case& c : cases) {
    RefusingArena arena;
    Value y;
    EXPECT_TRUE(FindKernel(c.node.op, c.opset)->fn(c.node, c.in, {&y}, arena).ok()) << c.node.op;
    EXPECT_EQ(y.f, nullptr) << c.node.op;
  }
}

// One weight read by convolutions that rearrange it differently (its rows
// in groups of two sizes, its transpose): each gets its own rearrangement,
// so every kernel set gives the portable one's values.
TEST(Executor, KeepsEachRearrangementOfASharedWeight) {
  Graph g;
  g.opset = 13;
  g.value_names = {"x", "w1", "w2", "a", "xx", "b", "c", "t"};
  g.input = 0;
  g.outputs = {5, 7};
  for (int v : {1, 2}) {
    g.storage.emplace_back(v == 1 ? 64 : 8);
    for (size_t k = 0; k < g.storage.back().size(); ++k) g.storage.back()[k] = std::sin(float(k * v) + 1.f);
    Value w;
    w.shape = v == 1 ? Shape{8, 8, 1, 1} : Shape{8, 1, 1, 1};
    w.f = g.storage.back().data();
    g.constants[v] = w;
  }
  Attr two, four, channels;
  two.i = 2, four.i = 4, channels.i = 1;
  g.nodes = {Node{"Conv", "a", {0, 2}, {3}, {{"group", two}}},
             Node{"Concat", "xx", {0, 0}, {4}, {{"axis", channels}}},
             Node{"Conv", "b", {4, 2}, {5}, {{"group", four}}},
             Node{"Conv", "c", {3, 1}, {6}, {}},
             Node{"ConvTranspose", "t", {6, 1}, {7}, {}}};
  std::deque<std::vector<float>> store;
  Value x = Floats({1, 2, 3, 3}, &store);
  for (int64_t k = 0; k < x.count(); ++k) x.f[k] = std::cos(float(k));
  std::vector<std::vector<float>> want;
  for (Isa isa : {Isa::kBlas, Isa::kAvx2, Isa::kAvx512}) {
    std::unique_ptr<Executor> e;
    ASSERT_TRUE(Executor::Create(&g, &e).ok());
    e->set_isa(SupportedIsa(isa));
    for (int run = 0; run < 2; ++run) {  // the second from the kept rearrangements
      ASSERT_TRUE(e->Run(x).ok());
      for (size_t o = 0; o < 2; ++o) {
        const Value& y = e->Output(o);
        std::vector<float> got(y.f, y.f + y.count());
        if (want.size() < 2) {
          want.push_back(got);
          continue;
        }
        ASSERT_EQ(got.size(), want[o].size());
        for (size_t k = 0; k < got.size(); ++k) ASSERT_NEAR(got[k], want[o][k], 1e-4) << int(isa) << ", output " << o;
      }
    }
  }
}

TEST(KernelRegistry, AGraphWithAnOperatorOutsideItsRangesIsRefused) {
  Graph g;
  g.opset = 18;
  g.value_names = {"x", "y"};
  g.input = 0;
  g.outputs = {1};
  g.nodes.push_back(Node{"ReduceMean", "mean", {0}, {1}, {}});
  std::unique_ptr<Executor> e;
  Status st = Executor::Create(&g, &e);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "operator ReduceMean (mean) unsupported at operator set 18");
  g.opset = 17;
  EXPECT_TRUE(Executor::Create(&g, &e).ok());
}

// A model whose padded convolution has 2^32 x 2^32 outputs (a count that
// wraps to zero in 64 bits) is refused as too large, not written past a
// buffer of that wrapped size.
TEST(Executor, RefusesAnOutputCountBeyond64Bits) {
  constexpr int64_t kPad = (int64_t{1} << 32) - 1;
  Graph g;
  g.opset = 13;
  g.value_names = {"x", "w", "y"};
  g.input = 0;
  g.outputs = {2};
  g.storage.push_back({1.f});
  Value w;
  w.shape = {1, 1, 1, 1};
  w.f = g.storage.back().data();
  g.constants[1] = w;
  g.nodes.push_back(Node{"Conv", "conv", {0, 1}, {2}, {{"pads", Ints({kPad, kPad, 0, 0})}}});
  std::unique_ptr<Executor> e;
  ASSERT_TRUE(Executor::Create(&g, &e).ok());
  std::deque<std::vector<float>> store;
  const Status st = e->Run(Floats({1, 1, 1, 1}, &store));
  EXPECT_FALSE(st.ok());
}

}  // namespace
}  // namespace QUESSA::detail
