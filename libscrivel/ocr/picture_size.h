// Reads a picture's width and height from its header, for the formats whose
// decoders would otherwise allocate whatever the header claims.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scrivel {

// False when the format is not one of PNG, JPEG, BMP, WebP, or the header is cut.
bool PictureSize(const uint8_t* data, size_t size, uint64_t* width, uint64_t* height);

// Whether a picture of this size can hold a line of text the recogniser
// reads: a line needs 10 pixels of height, and a picture more than 80 times
// wider than tall (or taller than wide) is a rule, a border or a bar. Hosts
// pass such pictures over before decoding them; the recogniser never runs
// its networks on them.
constexpr bool MayHoldText(uint64_t width, uint64_t height) {
  return width >= 10 && height >= 10 && width <= 80 * height && height <= 80 * width;
}

}  // namespace scrivel
