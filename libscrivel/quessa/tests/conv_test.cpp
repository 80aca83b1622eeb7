// Convolutions and products against a direct sum with every kernel set, the
// same with the engine's workers, and the steps folded into a convolution
// against the nodes they replace.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <new>
#include <random>

#include "fuse.h"
#include "ops.h"
#include "test_arena.h"
#include "work_pool.h"

namespace QUESSA::detail {
namespace {

struct Tensor {
  Value v;
  std::vector<float> data;
};

Tensor Random(Shape shape, uint32_t seed) {
  Tensor t;
  t.data.resize(static_cast<size_t>(Count(shape)));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.f, 1.f);
  for (float& x : t.data) x = d(rng);
  t.v.shape = std::move(shape);
  t.v.f = t.data.data();
  return t;
}

Attr Ints(std::vector<int64_t> ints) {
  Attr a;
  a.ints = std::move(ints);
  return a;
}

Attr Int(int64_t i) {
  Attr a;
  a.i = i;
  return a;
}

struct ConvCase {
  int64_t c, m, group, h, w, k, stride_h, stride_w, pad, dilation;
};

Node ConvNode(const ConvCase& c) {
  return Node{"Conv", "conv", {0, 1, 2}, {3},
              {{"group", Int(c.group)}, {"strides", Ints({c.stride_h, c.stride_w})},
               {"pads", Ints({c.pad, c.pad, c.pad, c.pad})}, {"dilations", Ints({c.dilation, c.dilation})}}};
}

// The convolution as its definition reads, in double.
std::vector<float> DirectConv(const ConvCase& c, const Tensor& x, const Tensor& w, const Tensor& b, Shape* shape) {
  int64_t oh = (c.h + 2 * c.pad - c.dilation * (c.k - 1) - 1) / c.stride_h + 1;
  int64_t ow = (c.w + 2 * c.pad - c.dilation * (c.k - 1) - 1) / c.stride_w + 1;
  *shape = {1, c.m, oh, ow};
  int64_t cg = c.c / c.group, mg = c.m / c.group;
  std::vector<float> y(static_cast<size_t>(c.m * oh * ow));
  for (int64_t m = 0; m < c.m; ++m) {
    int64_t g = m / mg;
    for (int64_t oy = 0; oy < oh; ++oy) {
      for (int64_t ox = 0; ox < ow; ++ox) {
        double acc = b.data[m];
        for (int64_t ci = 0; ci < cg; ++ci) {
          for (int64_t ky = 0; ky < c.k; ++ky) {
            for (int64_t kx = 0; kx < c.k; ++kx) {
              int64_t iy = oy * c.stride_h - c.pad + ky * c.dilation, ix = ox * c.stride_w - c.pad + kx * c.dilation;
              if (iy < 0 || iy >= c.h || ix < 0 || ix >= c.w) continue;
              acc += double(w.data[((m * cg + ci) * c.k + ky) * c.k + kx]) *
                     x.data[((g * cg + ci) * c.h + iy) * c.w + ix];
            }
          }
        }
        y[(m * oh + oy) * ow + ox] = static_cast<float>(acc);
      }
    }
  }
  return y;
}

std::vector<float> RunOp(const char* op, const Node& node, const Inputs& in, WorkPool* pool, Isa isa) {
  VectorArena arena(pool, isa);
  Value y;
  Status st = FindKernel(op, 13)->fn(node, in, {&y}, arena);
  EXPECT_TRUE(st.ok()) << st.message();
  return std::vector<float>(y.f, y.f + y.count());
}

std::vector<float> RunConv(const Node& node, const Inputs& in, WorkPool* pool, Isa isa = SupportedIsa(Isa::kAvx512)) {
  return RunOp("Conv", node, in, pool, isa);
}

// Every kernel set this processor runs, the portable one first.
std::vector<Isa> Isas() {
  std::vector<Isa> isas = {Isa::kBlas};
  for (Isa isa : {Isa::kAvx2, Isa::kAvx512}) {
    if (SupportedIsa(isa) == isa) isas.push_back(isa);
  }
  return isas;
}

const char* IsaName(Isa isa) { return isa == Isa::kAvx512 ? "avx512" : isa == Isa::kAvx2 ? "avx2" : "blas"; }

// Depthwise (16-lane blocks inside the rows, masked lanes at the borders,
// any stride through a gather), grouped, k x k (read in place away from the
// padding, packed near it), strided 1 x 1 and pointwise convolutions, channel counts and widths off every vector and tile size:
// the direct sum's values with every kernel set, alone and when the workers
// share them (by columns, or by rows where the columns are few).
TEST(ConvKernel, MatchesTheDirectSumOnEveryPathWithAndWithoutWorkers) {
  const ConvCase cases[] = {
      // c, m, group, h, w, k, stride h, stride w, pad, dilation
      {8, 8, 8, 9, 70, 5, 1, 1, 2, 1},      {6, 6, 6, 11, 37, 3, 2, 2, 1, 1},    {5, 5, 5, 12, 41, 3, 2, 1, 1, 1},
      {4, 4, 4, 10, 33, 3, 1, 1, 2, 2},     {3, 3, 3, 4, 5, 5, 1, 1, 2, 1},      {3, 3, 3, 40, 8, 3, 1, 1, 0, 1},
      {17, 17, 17, 5, 150, 3, 1, 1, 1, 1},  {20, 20, 20, 7, 300, 3, 2, 2, 1, 1}, {7, 7, 7, 13, 133, 5, 2, 2, 2, 1},
      {9, 9, 9, 12, 54, 5, 1, 1, 2, 1},     {5, 5, 5, 6, 117, 3, 1, 1, 1, 1},
      {3, 3, 3, 10, 50, 3, 3, 3, 1, 1},     {6, 12, 3, 9, 20, 3, 1, 1, 1, 1},    {8, 6, 2, 5, 9, 1, 1, 1, 0, 1},
      {16, 24, 1, 40, 52, 3, 2, 2, 1, 1},   {6, 10, 1, 15, 21, 5, 1, 1, 2, 1},   {5, 9, 1, 12, 19, 3, 1, 1, 2, 2},
      {4, 10, 1, 8, 150, 3, 1, 1, 1, 1},    {3, 8, 1, 9, 120, 3, 1, 1, 2, 2},    {2, 9, 1, 6, 100, 5, 2, 1, 2, 1},
      {8, 12, 1, 9, 17, 1, 2, 2, 0, 1},     {32, 20, 1, 23, 29, 1, 1, 1, 0, 1},  {19, 37, 1, 7, 13, 1, 1, 1, 0, 1},
      {48, 40, 1, 30, 60, 1, 1, 1, 0, 1},   {64, 200, 1, 3, 10, 1, 1, 1, 0, 1},
  };
  WorkPool pool(4);
  for (const ConvCase& c : cases) {
    Tensor x = Random({1, c.c, c.h, c.w}, 1), w = Random({c.m, c.c / c.group, c.k, c.k}, 2), b = Random({c.m}, 3);
    Shape shape;
    std::vector<float> want = DirectConv(c, x, w, b, &shape);
    Node node = ConvNode(c);
    Inputs in{&x.v, &w.v, &b.v};
    for (Isa isa : Isas()) {
      std::vector<float> alone = RunConv(node, in, nullptr, isa), shared = RunConv(node, in, &pool, isa);
      const std::string what = std::string(IsaName(isa)) + ", channels " + std::to_string(c.c) + " -> " +
                               std::to_string(c.m) + ", width " + std::to_string(c.w);
      ASSERT_EQ(alone.size(), want.size()) << what;
      // Our kernels give every value the same sum however the work is
      // split; BLAS's split products may round otherwise.
      if (c.group == c.c || isa != Isa::kBlas) {
        EXPECT_EQ(alone, shared) << what;
      }
      for (size_t k = 0; k < want.size(); ++k) {
        ASSERT_NEAR(alone[k], want[k], 1e-4) << what << ", value " << k;
        ASSERT_NEAR(shared[k], want[k], 1e-4) << what << ", value " << k;
      }
    }
  }
}

// A model's depthwise convolution whose left pad and dilation are 2^32 (one
// tap wholly in the padding, one on each input value; offsets that do not
// fit in 32 bits), at strides 1, 2 and 3: every kernel set reads only the
// input and gives bias + w[1] * x[ox * stride].
TEST(ConvKernel, DepthwiseTapOffsetsBeyond32Bits) {
  constexpr int64_t kFar = int64_t{1} << 32;
  for (int64_t stride : {1, 2, 3}) {
    Tensor x = Random({1, 2, 3, 40}, 1), w = Random({2, 1, 1, 2}, 2), b = Random({2}, 3);
    Node node{"Conv", "conv", {0, 1, 2}, {3},
              {{"group", Int(2)}, {"strides", Ints({1, stride})}, {"pads", Ints({0, kFar, 0, 0})},
               {"dilations", Ints({1, kFar})}}};
    const int64_t ow = (40 - 1) / stride + 1;
    for (Isa isa : Isas()) {
      std::vector<float> got = RunConv(node, {&x.v, &w.v, &b.v}, nullptr, isa);
      ASSERT_EQ(got.size(), size_t(2 * 3 * ow)) << IsaName(isa) << ", stride " << stride;
      for (int64_t c = 0; c < 2; ++c) {
        for (int64_t oy = 0; oy < 3; ++oy) {
          for (int64_t ox = 0; ox < ow; ++ox) {
            const float want = b.data[c] + w.data[c * 2 + 1] * x.data[(c * 3 + oy) * 40 + ox * stride];
            ASSERT_NEAR(got[(c * 3 + oy) * ow + ox], want, 1e-5) << IsaName(isa) << ", stride " << stride;
          }
        }
      }
    }
  }
}

// A model's absurd convolutions are refused: a 9 wide kernel dilated by
// 2^61 (its span wraps to zero, its taps land 2^63 bytes apart), a
// transposed one of 5 rows strided by 2^62 (4 * 2^62 wraps to zero, leaving
// 4 output rows), and 2^20 groups of no channels (a loop over nothing).
TEST(ConvKernel, RefusesAbsurdSizes) {
  constexpr int64_t kHuge = int64_t{1} << 61;
  struct Case {
    const char* op;
    Shape x, w;
    std::map<std::string, Attr> attrs;
  };
  const Case cases[] = {
      {"Conv", {1, 2, 3, 40}, {2, 1, 1, 9}, {{"group", Int(2)}, {"dilations", Ints({1, kHuge})}}},
      {"ConvTranspose", {1, 1, 5, 2}, {1, 1, 1, 1}, {{"strides", Ints({kHuge * 2, 1})}, {"output_padding", Ints({3, 0})}}},
      {"Conv", {1, 0, 3, 3}, {0, 0, 1, 1}, {{"group", Int(int64_t{1} << 20)}}},
  };
  for (const Case& c : cases) {
    Tensor x = Random(c.x, 1), w = Random(c.w, 2);
    Node node{c.op, "conv", {0, 1}, {2}, c.attrs};
    for (Isa isa : Isas()) {
      VectorArena arena(nullptr, isa);
      Value y;
      EXPECT_FALSE(FindKernel(c.op, 13)->fn(node, {&x.v, &w.v}, {&y}, arena).ok()) << c.op << ", " << IsaName(isa);
    }
  }
}

// Transposed convolutions (the detection network's upscaling, padded ones,
// output padding, channel counts off the tiles): the definition's values,
// each input value spread over its outputs, with every kernel set.
TEST(ConvTransposeKernel, MatchesTheDefinitionOnEveryPath) {
  struct Case {
    int64_t c, m, h, w, k, stride, pad, out_pad;
  };
  const Case cases[] = {{24, 24, 10, 37, 2, 2, 0, 0}, {5, 3, 7, 9, 3, 2, 1, 1}, {4, 6, 6, 50, 3, 1, 1, 0}, {17, 9, 5, 20, 4, 2, 1, 0}};
  WorkPool pool(4);
  for (const Case& c : cases) {
    Tensor x = Random({1, c.c, c.h, c.w}, 11), w = Random({c.c, c.m, c.k, c.k}, 12), b = Random({c.m}, 13);
    const int64_t oh = (c.h - 1) * c.stride - 2 * c.pad + c.k + c.out_pad;
    const int64_t ow = (c.w - 1) * c.stride - 2 * c.pad + c.k + c.out_pad;
    std::vector<double> sum(static_cast<size_t>(c.m * oh * ow));
    for (int64_t m = 0; m < c.m; ++m) {
      for (int64_t k = 0; k < oh * ow; ++k) sum[m * oh * ow + k] = b.data[m];
      for (int64_t ch = 0; ch < c.c; ++ch) {
        for (int64_t iy = 0; iy < c.h; ++iy) {
          for (int64_t ix = 0; ix < c.w; ++ix) {
            for (int64_t ky = 0; ky < c.k; ++ky) {
              for (int64_t kx = 0; kx < c.k; ++kx) {
                const int64_t oy = iy * c.stride - c.pad + ky, ox = ix * c.stride - c.pad + kx;
                if (oy < 0 || oy >= oh || ox < 0 || ox >= ow) continue;
                sum[(m * oh + oy) * ow + ox] += double(x.data[(ch * c.h + iy) * c.w + ix]) *
                                                w.data[((ch * c.m + m) * c.k + ky) * c.k + kx];
              }
            }
          }
        }
      }
    }
    Node node{"ConvTranspose", "up", {0, 1, 2}, {3},
              {{"strides", Ints({c.stride, c.stride})}, {"pads", Ints({c.pad, c.pad, c.pad, c.pad})},
               {"output_padding", Ints({c.out_pad, c.out_pad})}}};
    for (Isa isa : Isas()) {
      for (WorkPool* workers : {static_cast<WorkPool*>(nullptr), &pool}) {
        std::vector<float> got = RunOp("ConvTranspose", node, {&x.v, &w.v, &b.v}, workers, isa);
        ASSERT_EQ(got.size(), sum.size()) << IsaName(isa) << ", channels " << c.c;
        for (size_t q = 0; q < sum.size(); ++q) {
          ASSERT_NEAR(got[q], sum[q], 1e-4) << IsaName(isa) << ", channels " << c.c << ", value " << q;
        }
      }
    }
  }
}

// A model's transposed convolution with fewer bias values than output
// channels is refused, not read past the bias.
TEST(ConvTransposeKernel, RefusesABiasShorterThanItsChannels) {
  Tensor x = Random({1, 2, 3, 3}, 11), w = Random({2, 3, 2, 2}, 12), b = Random({1}, 13);
  Node node{"ConvTranspose", "up", {0, 1, 2}, {3}, {}};
  VectorArena arena;
  Value y;
  EXPECT_FALSE(FindKernel("ConvTranspose", 13)->fn(node, {&x.v, &w.v, &b.v}, {&y}, arena).ok());
}

// MatMul, one weight matrix for every row and one per batch, sizes off the
// tiles: the direct sum's values with every kernel set.
TEST(MatMulKernel, MatchesTheDirectSumOnEveryPath) {
  struct Case {
    Shape a, b;
  };
  const Case cases[] = {
      {{1, 7, 13}, {13, 50}}, {{2, 3, 9, 64}, {64, 17}}, {{4, 5, 33}, {4, 33, 49}}, {{120, 96}, {96, 120}},
  };
  WorkPool pool(4);
  for (const Case& c : cases) {
    Tensor a = Random(c.a, 7), b = Random(c.b, 8);
    const int64_t m = c.a[c.a.size() - 2], k = c.a.back(), n = c.b.back();
    const int64_t batches = Count(c.a) / (m * k), per_batch = c.b.size() > 2 ? k * n : 0;
    std::vector<float> want(static_cast<size_t>(batches * m * n));
    for (int64_t t = 0; t < batches; ++t) {
      for (int64_t i = 0; i < m; ++i) {
        for (int64_t j = 0; j < n; ++j) {
          double acc = 0;
          for (int64_t q = 0; q < k; ++q) {
            acc += double(a.data[(t * m + i) * k + q]) * b.data[t * per_batch + q * n + j];
          }
          want[(t * m + i) * n + j] = static_cast<float>(acc);
        }
      }
    }
    Node node{"MatMul", "mm", {0, 1}, {2}, {}};
    for (Isa isa : Isas()) {
      for (WorkPool* workers : {static_cast<WorkPool*>(nullptr), &pool}) {
        std::vector<float> got = RunOp("MatMul", node, {&a.v, &b.v}, workers, isa);
        ASSERT_EQ(got.size(), want.size()) << IsaName(isa) << " " << ShapeText(c.a);
        for (size_t q = 0; q < want.size(); ++q) {
          ASSERT_NEAR(got[q], want[q], 1e-4) << IsaName(isa) << " " << ShapeText(c.a) << ", value " << q;
        }
      }
    }
  }
}

// Conv, then a * v + b (or a batch normalisation), HardSwish or Relu,
// c * v + d: one Conv node that gives the values the nodes gave, bit for
// bit, for ordinary, depthwise (stride 1 and 2) and pointwise convolutions
// with every kernel set; a step whose value something else also reads stays
// a node of its own.
TEST(FuseConvEpilogues, FoldsTheStepsAndKeepsTheValues) {
  struct Case {
    std::map<std::string, Attr> attrs;
    Shape w;
    const char* activation;
    bool batch_norm;  // in place of the first multiplication and addition
  };
  const Case cases[] = {
      {{{"pads", Ints({1, 1, 1, 1})}}, {6, 4, 3, 3}, "HardSwish", false},
      {{{"pads", Ints({1, 1, 1, 1})}, {"group", Int(4)}}, {4, 1, 3, 3}, "HardSwish", false},
      {{{"pads", Ints({2, 2, 2, 2})}, {"group", Int(4)}, {"strides", Ints({2, 2})}}, {4, 1, 5, 5}, "Relu", false},
      {{}, {6, 4, 1, 1}, "Relu", false},
      {{{"pads", Ints({1, 1, 1, 1})}}, {10, 4, 3, 3}, "HardSwish", true},
      {{{"pads", Ints({2, 2, 2, 2})}, {"group", Int(4)}}, {4, 1, 5, 5}, "Relu", true},
      {{}, {11, 4, 1, 1}, "HardSwish", true},
  };
  auto build = [](bool shared_add, const Case& c) {
    Graph g;
    g.opset = 13;
    g.value_names = {"x", "w",  "b", "conv", "a", "t1",    "c3",   "t2",   "act", "c",
                     "t3", "d", "y", "other", "gamma", "beta", "mean", "var"};
    g.input = 0;
    g.outputs = {12};
    std::vector<float> scalars = {0.75f, -0.5f, 1.25f, 0.125f};
    const int at[] = {4, 6, 9, 11};
    auto constant = [&g](int index, std::vector<float> values) {
      g.storage.push_back(std::move(values));
      Value v;
      v.shape = {static_cast<int64_t>(g.storage.back().size())};
      v.f = g.storage.back().data();
      g.constants[index] = v;
    };
    for (int k = 0; k < 4; ++k) constant(at[k], {scalars[k]});
    for (int k = 14; k < 18; ++k) {
      std::vector<float> per_channel(static_cast<size_t>(c.w[0]));
      for (size_t q = 0; q < per_channel.size(); ++q) per_channel[q] = 0.3f + 0.17f * float(q * (k - 13) % 7);
      constant(k, per_channel);
    }
    g.nodes = {Node{"Conv", "conv", {0, 1, 2}, {3}, c.attrs}};
    if (c.batch_norm) {
      g.nodes.push_back(Node{"BatchNormalization", "bn", {3, 14, 15, 16, 17}, {7}, {}});
    } else {
      g.nodes.push_back(Node{"Mul", "m1", {4, 3}, {5}, {}});
      g.nodes.push_back(Node{"Add", "a1", {5, 6}, {7}, {}});
    }
    g.nodes.push_back(Node{c.activation, "act", {7}, {8}, {}});
    g.nodes.push_back(Node{"Mul", "m2", {8, 9}, {10}, {}});
    g.nodes.push_back(Node{"Add", "a2", {10, 11}, {12}, {}});
    if (shared_add) {
      g.nodes.push_back(Node{"Relu", "other", {7}, {13}, {}});
      g.outputs.push_back(13);
    }
    return g;
  };
  Graph partly = build(true, cases[0]);
  EXPECT_EQ(FuseConvEpilogues(&partly), 2);  // up to the Add whose value two nodes read
  EXPECT_EQ(partly.nodes.size(), 5u);

  for (const Case& c : cases) {
    Graph fused = build(false, c);
    EXPECT_EQ(FuseConvEpilogues(&fused), c.batch_norm ? 4 : 5);
    ASSERT_EQ(fused.nodes.size(), 1u);
    EXPECT_EQ(fused.nodes[0].outputs, std::vector<int>{12});

    // The values: the kernels one after another, against the fused Conv
    // (which reads the batch normalisation's scale and shift as inputs of
    // its own).
    Graph plain = build(false, c);
    Tensor x = Random({1, 4, 9, 100}, 4), w = Random(c.w, 5), b = Random({c.w[0]}, 6);
    for (Isa isa : Isas()) {
      std::vector<Value> values(18);
      values[0] = x.v, values[1] = w.v, values[2] = b.v;
      for (auto& [v, k] : plain.constants) values[v] = k;
      VectorArena arena(nullptr, isa);
      for (const Node& n : plain.nodes) {
        Inputs in;
        for (int v : n.inputs) in.push_back(&values[v]);
        ASSERT_TRUE(FindKernel(n.op, 13)->fn(n, in, {&values[n.outputs[0]]}, arena).ok()) << n.op;
      }
      std::vector<float> want(values[12].f, values[12].f + values[12].count());
      Inputs in{&x.v, &w.v, &b.v};
      for (size_t k = 3; k < fused.nodes[0].inputs.size(); ++k) in.push_back(&fused.constants.at(fused.nodes[0].inputs[k]));
      EXPECT_EQ(RunConv(fused.nodes[0], in, nullptr, isa), want)
          << IsaName(isa) << ", weights " << ShapeText(c.w) << ", " << c.activation;
    }
  }
}

TEST(WorkPool, EveryPartRunsOnceInEveryRun) {
  WorkPool pool(4);
  EXPECT_EQ(pool.threads(), 4);
  for (int run = 0; run < 2000; ++run) {
    int parts = 1 + run % 9;
    std::vector<std::atomic<int>> hits(static_cast<size_t>(parts));
    pool.Run(parts, [&](int part) { hits[static_cast<size_t>(part)].fetch_add(1); });
    for (int k = 0; k < parts; ++k) ASSERT_EQ(hits[static_cast<size_t>(k)].load(), 1) << "run " << run;
  }
  // A part that throws (a kernel out of memory) does so on the calling
  // thread, once every other part is done.
  for (int run = 0; run < 50; ++run) {
    std::atomic<int> done{0};
    EXPECT_THROW(pool.Run(8,
                          [&](int part) {
                            if (part == run % 8) throw std::bad_alloc();
                            done.fetch_add(1);
                          }),
                 std::bad_alloc);
    EXPECT_EQ(done.load(), 7);
  }
}

}  // namespace
}  // namespace QUESSA::detail
