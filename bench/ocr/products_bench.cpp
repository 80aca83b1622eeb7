// The engine's matrix products against OpenBLAS's sgemm on the shapes the
// OCR networks' convolutions have (m output channels, n output pixels, k
// input channels times taps), one thread, in one run: the best of 20 runs of
// each, GFMA/s (10^9 multiply-adds a second) and the ratio ours / OpenBLAS
// in time.
// Usage: products_bench  (pin it: taskset -c CPU products_bench)
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "gemm.h"

namespace {

using QUESSA::detail::Isa;

template <class F>
double Best(F f) {
  double best = 1e9;
  for (int run = 0; run < 20; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  openblas_set_num_threads(1);
  struct Shape {
    const char* what;
    long m, n, k;
  };
  const Shape shapes[] = {
      {"rec 1x1 480", 480, 162, 480},    {"rec 1x1 240", 240, 648, 240},   {"det 1x1 128", 128, 4000, 128},
      {"det 1x1 64 big", 64, 57600, 64}, {"det 3x3 96->24", 24, 400, 864}, {"det 1x1 32->16", 16, 57600, 32},
      {"1x1 96 mid", 96, 3600, 96},
  };
  const Isa widest = QUESSA::detail::SupportedIsa(Isa::kAvx512);
  std::printf("%-16s %6s %6s %5s %10s %10s %10s %12s\n", "shape", "m", "n", "k", "avx2", "widest", "openblas",
              "widest/blas");
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-1.f, 1.f);
  for (const Shape& s : shapes) {
    std::vector<float> a(s.m * s.k), b(s.k * s.n), c(s.m * s.n);
    for (float& x : a) x = d(rng);
    for (float& x : b) x = d(rng);
    QUESSA::detail::MatrixColumns columns(b.data(), s.k, s.n);
    double ours[2] = {0, 0};
    int at = 0;
    for (Isa isa : {QUESSA::detail::SupportedIsa(Isa::kAvx2), widest}) {
      QUESSA::detail::Product p;
      p.m = s.m, p.n = s.n, p.k = s.k, p.a = a.data(), p.lda = s.k, p.b = &columns, p.c = c.data(), p.ldc = s.n;
      std::vector<float> packed(QUESSA::detail::PackedLeftSize(isa, p));
      QUESSA::detail::PackLeft(isa, p, packed.data());
      p.packed = packed.data();  // as the engine keeps its weights
      ours[at++] = isa == Isa::kBlas ? 0 : Best([&] { QUESSA::detail::RunProduct(isa, p, nullptr); });
    }
    const double blas = Best([&] {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(s.m), int(s.n), int(s.k), 1.f, a.data(), int(s.k),
                  b.data(), int(s.n), 0.f, c.data(), int(s.n));
    });
    const double fma = double(s.m) * double(s.n) * double(s.k) / 1e9;
    auto rate = [&](double t) { return t > 0 ? fma / t : 0.; };
    std::printf("%-16s %6ld %6ld %5ld %10.1f %10.1f %10.1f %12.2f\n", s.what, s.m, s.n, s.k, rate(ours[0]), rate(ours[1]),
                rate(blas), ours[1] > 0 ? ours[1] / blas : 0.);
  }
  return 0;
}
