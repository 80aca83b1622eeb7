// Full Unicode lower-casing (ICU, root locale) that remembers where each byte
// of the result came from, so a hit found in the lower-cased text can be cut
// from the text as it came in even when lower-casing changed lengths
// (U+0130 grows from two bytes to three). Bytes that are not valid UTF-8 pass
// through unchanged.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qv::agent::engine::matcher {

class LowerText {
 public:
  explicit LowerText(std::string_view text);
  ~LowerText();
  LowerText(const LowerText&) = delete;
  LowerText& operator=(const LowerText&) = delete;

  const std::string& str() const { return lower_; }
  // Offset in the incoming text of the lower-cased offset `i` (0..size()).
  // Inside a changed character it answers that character's end.
  size_t SourceOffset(size_t i) const;

 private:
  struct Edits;
  void LowerRun(std::string_view text, size_t from, size_t to, bool ascii);
  std::string lower_;
  std::unique_ptr<Edits> edits_;  // null when nothing changed length
};

// Lower-cased copy without the offset map.
std::string ToLower(std::string_view text);

}  // namespace qv::agent::engine::matcher
