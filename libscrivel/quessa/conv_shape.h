// The sizes of one 2-D convolution, and the depthwise kernel for 16 lanes.
#pragma once

#include <cstdint>

#include "fuse.h"

namespace QUESSA::detail {

struct Conv2d {
  int64_t n, c, h, w;          // input
  int64_t m, kh, kw;           // output channels, kernel
  int64_t group;
  int64_t sh, sw, dh, dw;      // strides, dilations
  int64_t pt, pl, pb, pr;      // pads
  int64_t oh, ow;              // output
};

// Channels [c0, c1) of a depthwise convolution of x (one picture) into y,
// with AVX-512, the steps applied before each store. Each output value sums
// bias first, then its taps row by row.
void DepthwiseAvx512(const float* x, const float* w, const float* bias, const Conv2d& p, const Epilogue& steps,
                     int64_t c0, int64_t c1, float* y);

}  // namespace QUESSA::detail
