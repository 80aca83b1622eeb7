#include "lower.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <bitset>
#include <cstring>
#include <vector>

#include "utf8.h"

namespace qv::agent::engine::matcher {

// The pieces that ICU lower-cased with a change of length, in text order.
struct LowerText::Edits {
  struct Piece {
    size_t dst_begin, dst_end, src_begin, src_end;
    icu::Edits edits;
  };
  std::vector<Piece> pieces;
};

namespace {

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

void AsciiLower(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

void AppendAsciiLower(std::string& out, std::string_view s) {
  size_t at = out.size();
  out.resize(at + s.size());
  char* d = out.data() + at;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    d[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
}

// ICU lower-casing appended to `out`; returns false when ICU refused.
bool IcuLower(std::string_view text, std::string& out, icu::Edits* edits) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return false;
  UErrorCode ec = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                            edits, ec);
  return U_SUCCESS(ec);
}

// Characters of three UTF-8 bytes (U+0800..U+FFFF) that lower-casing leaves
// alone and that no neighbour's lower-casing looks at: neither cased nor
// case-ignorable (the two properties the only context rule of the root
// locale, the final sigma, reads). Lower-casing the pieces between them one
// by one gives what lower-casing the whole text gives, and CJK text is
// mostly such characters, so most of it is copied instead of handed to ICU.
class Passive {
 public:
  Passive() {
    for (UChar32 c = 0x800; c <= 0xFFFF; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      bool keep = !u_hasBinaryProperty(c, UCHAR_CASED) && !u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE) &&
                  !u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_LOWERCASED) && u_tolower(c) == c;
      bits_[static_cast<size_t>(c)] = keep;
    }
  }
  // `p` starts a well-formed three-byte sequence.
  bool Test(const unsigned char* p) const {
    size_t c = (static_cast<size_t>(p[0] & 0x0F) << 12) | (static_cast<size_t>(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return bits_[c];
  }

 private:
  std::bitset<0x10000> bits_;
};

const Passive& PassiveChars() {
  static const Passive table;  // immutable once built
  return table;
}

}  // namespace

void LowerText::LowerRun(std::string_view text, size_t from, size_t to, bool ascii) {
  std::string_view run = text.substr(from, to - from);
  if (ascii) {
    AppendAsciiLower(lower_, run);
    return;
  }
  const size_t dst_begin = lower_.size();
  icu::Edits edits;
  if (!IcuLower(run, lower_, &edits)) {
    lower_.resize(dst_begin);
    AppendAsciiLower(lower_, run);  // the same lengths: nothing to map
    return;
  }
  if (!edits.hasChanges()) return;
  bool moved = edits.lengthDelta() != 0;
  if (!moved) {
    // Same total length does not mean same offsets everywhere: keep the map
    // unless every change kept its own length.
    auto it = edits.getCoarseChangesIterator();
    UErrorCode ec = U_ZERO_ERROR;
    while (!moved && it.next(ec)) moved = it.oldLength() != it.newLength();
  }
  if (!moved) return;
  if (!edits_) edits_ = std::make_unique<Edits>();
  edits_->pieces.push_back({dst_begin, lower_.size(), from, to, std::move(edits)});
}

LowerText::LowerText(std::string_view text) {
  lower_.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const Passive* passive = nullptr;
  size_t run = 0;  // start of the piece not yet lower-cased
  bool ascii = true;
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    if (p[i] >= 0xE0 && p[i] <= 0xEF && Utf8SequenceLength(text.substr(i, 3)) == 3) {
      if (!passive) passive = &PassiveChars();
      if (passive->Test(p + i)) {
        LowerRun(text, run, i, ascii);
        lower_.append(text.substr(i, 3));
        i += 3;
        run = i;
        ascii = true;
        continue;
      }
    }
    ascii = false;
    ++i;
  }
  LowerRun(text, run, n, ascii);
}

LowerText::~LowerText() = default;

size_t LowerText::SourceOffset(size_t i) const {
  if (!edits_) return i;
  const auto& pieces = edits_->pieces;
  // The last piece that begins at or before i.
  auto it = std::upper_bound(pieces.begin(), pieces.end(), i,
                             [](size_t v, const Edits::Piece& p) { return v < p.dst_begin; });
  if (it == pieces.begin()) return i;
  const auto& piece = *(it - 1);
  if (i >= piece.dst_end) return piece.src_end + (i - piece.dst_end);
  UErrorCode ec = U_ZERO_ERROR;
  auto fine = piece.edits.getFineIterator();
  int32_t src = fine.sourceIndexFromDestinationIndex(static_cast<int32_t>(i - piece.dst_begin), ec);
  if (U_FAILURE(ec) || src < 0) return piece.src_begin;
  return piece.src_begin + static_cast<size_t>(src);
}

std::string ToLower(std::string_view text) {
  std::string out;
  if (IsAscii(text) || !IcuLower(text, out, nullptr)) {
    out.assign(text);
    AsciiLower(out);
  }
  return out;
}

}  // namespace qv::agent::engine::matcher
