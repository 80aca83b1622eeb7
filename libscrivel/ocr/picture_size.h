// Reads a picture's width and height from its header, for the formats whose
// decoders would otherwise allocate whatever the header claims.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scrivel {

// False when the format is not one of PNG, JPEG, BMP, WebP, or the header is cut.
bool PictureSize(const uint8_t* data, size_t size, uint64_t* width, uint64_t* height);

}  // namespace scrivel
