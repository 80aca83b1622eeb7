// Byte sources and helpers shared by the audit reader's tests.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "qv/bsm/reader.h"

namespace qv::bsm::testing {

using Buf = std::vector<uint8_t>;

// Delivers at most one byte per read, as a slow pipe may.
class OneByteSource : public ByteSource {
 public:
  explicit OneByteSource(Bytes b) : inner_(b) {}
  Result<size_t> Read(uint8_t* dst, size_t n) override { return inner_.Read(dst, n ? 1 : 0); }

 private:
  MemorySource inner_;
};

inline Buf Cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Buf Str(const std::string& s) { return Buf(s.begin(), s.end()); }

// Runs the sizer the way its callers must: never more bytes than asked for.
struct Sized {
  TokenSize size;
  std::vector<size_t> asks;  // every "more" answer on the way
};
inline Sized SizeByProtocol(Bytes b) {
  Sized out;
  size_t held = 0;
  out.size = CalcTokenSizeById(b.first(0));
  while (out.size.err.ok() && out.size.more > 0) {
    out.asks.push_back(out.size.more);
    held += out.size.more;
    if (held > b.size()) return out;
    out.size = CalcTokenSizeById(b.first(held));
  }
  return out;
}

}  // namespace qv::bsm::testing
