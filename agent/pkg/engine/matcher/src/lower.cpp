#include "lower.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/stringpiece.h>

namespace qv::agent::engine::matcher {

struct LowerText::Edits {
  icu::Edits edits;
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

// ICU lower-casing into `out`; returns false when ICU refused (then `out` is the
// ASCII-only lower-casing, which never changes a length).
bool IcuLower(std::string_view text, std::string& out, icu::Edits* edits) {
  UErrorCode ec = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  if (text.size() > static_cast<size_t>(INT32_MAX)) return false;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                            edits, ec);
  return U_SUCCESS(ec);
}

}  // namespace

LowerText::LowerText(std::string_view text) {
  if (IsAscii(text)) {
    lower_.assign(text);
    AsciiLower(lower_);
    return;
  }
  auto e = std::make_unique<Edits>();
  if (!IcuLower(text, lower_, &e->edits)) {
    lower_.assign(text);
    AsciiLower(lower_);
    return;
  }
  if (e->edits.hasChanges() && e->edits.lengthDelta() != 0) edits_ = std::move(e);
  else if (e->edits.hasChanges()) {
    // Same total length does not mean same offsets everywhere: keep the map
    // unless every change kept its own length.
    auto it = e->edits.getCoarseChangesIterator();
    UErrorCode ec = U_ZERO_ERROR;
    while (it.next(ec)) {
      if (it.oldLength() != it.newLength()) {
        edits_ = std::move(e);
        break;
      }
    }
  }
}

LowerText::~LowerText() = default;

size_t LowerText::SourceOffset(size_t i) const {
  if (!edits_) return i;
  UErrorCode ec = U_ZERO_ERROR;
  auto it = edits_->edits.getFineIterator();
  int32_t src = it.sourceIndexFromDestinationIndex(static_cast<int32_t>(i), ec);
  if (U_FAILURE(ec) || src < 0) return 0;
  return static_cast<size_t>(src);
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
