/*
 * Recognises the format by its leading bytes and takes the size from fixed header offsets, or for
 * JPEG by walking the segments in Jpeg. No pixels are decoded, and w and h are written only when
 * the result is true.
 */
#include "ocr/picture_size.h"

#include <cstdlib>
#include <cstring>

#include "qv/endian.h"

namespace scrivel {
namespace {

using qv::LoadBE16;
using qv::LoadBE32;
using qv::LoadLE16;
using qv::LoadLE32;

bool Jpeg(const uint8_t* d, size_t n, uint64_t* w, uint64_t* h) {
  size_t pos = 2;
  while (pos + 4 <= n) {
    if (d[pos] != 0xFF) return false;
    uint8_t marker = d[pos + 1];
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    // These markers stand alone, with no length field to skip by.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      pos += 2;
      continue;
    }
    size_t len = LoadBE16(d + pos + 2);
    // C4, C8 and CC lie in the frame header range but carry no picture size.
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (pos + 9 > n) return false;
      *h = LoadBE16(d + pos + 5);
      *w = LoadBE16(d + pos + 7);
      return true;
    }
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 puts
    // the next at 20.
    if (len < 2) return false;
    pos += 2 + len;
  }
  return false;
}

}  // namespace

bool PictureSize(const uint8_t* d, size_t n, uint64_t* w, uint64_t* h) {
  if (d == nullptr) return false;
  if (n >= 24 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) {
    *w = LoadBE32(d + 16);
    *h = LoadBE32(d + 20);
    return true;
  }
  if (n >= 4 && d[0] == 0xFF && d[1] == 0xD8) return Jpeg(d, n, w, h);
  if (n >= 26 && d[0] == 'B' && d[1] == 'M') {
    *w = static_cast<uint64_t>(std::llabs(static_cast<int32_t>(LoadLE32(d + 18))));
    *h = static_cast<uint64_t>(std::llabs(static_cast<int32_t>(LoadLE32(d + 22))));
    return true;
  }
  if (n >= 30 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0) {
    const uint8_t* c = d + 12;
    if (std::memcmp(c, "VP8X", 4) == 0) {
      *w = 1 + (LoadLE32(c + 12) & 0xFFFFFF);
      *h = 1 + (LoadLE32(c + 15) & 0xFFFFFF);
      return true;
    }
    if (std::memcmp(c, "VP8L", 4) == 0) {
      // Two 14-bit fields, each holding the size less one, follow a signature byte.
      uint32_t bits = LoadLE32(c + 9);
      *w = 1 + (bits & 0x3FFF);
      *h = 1 + ((bits >> 14) & 0x3FFF);
      return true;
    }
    // The top two bits of each field are a scaling hint, hence the mask.
    if (std::memcmp(c, "VP8 ", 4) == 0) {
      *w = LoadLE16(c + 14) & 0x3FFF;
      *h = LoadLE16(c + 16) & 0x3FFF;
      return true;
    }
  }
  return false;
}

}  // namespace scrivel
