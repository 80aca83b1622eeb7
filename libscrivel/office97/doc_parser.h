// Word 97-2003 documents: the piece table's text, then the inline pictures
// (Data stream) and the floating ones (the drawing group's picture store).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "office97/office97_parser.h"

namespace scrivel {

// The field marks met so far in a document's text: a field gives only its
// result (between its separator and its end), never its code.
class WordFields {
 public:
  // Fields nested deeper than this are taken as code to their end.
  static constexpr size_t kMaxDepth = 64;

  // Rewrites text[from..] in place: field codes and marks dropped, cell marks
  // as tabs, row, paragraph, line and page ends as line feeds, other control
  // characters of the text stream dropped.
  void Clean(std::string& text, size_t from);

 private:
  bool InCode() const;

  size_t depth_ = 0;
  bool in_code_[kMaxDepth] = {};
  bool after_cell_ = false;  // the last character kept was a cell mark
};

class DOCParser : public Office97Format {
 public:
  // Characters read from one piece per GetText; longer pieces come in parts.
  static constexpr uint32_t kPartChars = 40959;
  static constexpr size_t kFibSize = 898;

  explicit DOCParser(Logger* logger);
  ~DOCParser() override { Close(); }

  void Close() override;
  bool Parse(const std::filesystem::path& path) override;
  bool GetText(std::string& out) override;
  size_t GetPicture(char* buf, size_t len) override;

 private:
  void ParseDOC();
  void ParseDOCImages();
  void ParseInlinePictures();
  void ParseFloatingPictures();
  void InlinePicturesOfPage(const std::vector<uint8_t>& page);
  void InlinePictureAt(int32_t location);
  bool ReadPart(std::string& out);
  void NextPart(uint32_t taken, uint32_t piece_chars);
  template <typename T>
  T Fib(size_t offset) const;

  uint32_t piece_count_ = 0;
  uint32_t current_piece_ = 0;
  uint32_t piece_done_ = 0;  // characters of the current piece already handed out
  std::unique_ptr<uint8_t[]> fib_;
  std::vector<uint8_t> pcd_;
  std::vector<uint32_t> cp_;
  std::unique_ptr<CFB::COMPOUND_FILE_ENTRY> word_, table_, data_;
  std::unique_ptr<char[]> text8_, text16_;
  StoredPictures pictures_;
  WordFields fields_;
};

}  // namespace scrivel
