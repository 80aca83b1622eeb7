// PowerPoint 97-2003 presentations: the text atoms of the three text
// containers, in stream order, then the pictures of the "Pictures" stream.
#pragma once

#include <memory>
#include <vector>

#include "office97/office97_parser.h"

namespace scrivel {

class PPTParser : public Office97Format {
 public:
  static constexpr uint32_t kMaxWideAtom = 81917;
  static constexpr uint32_t kMaxByteAtom = 40958;
  // Containers nested deeper than this are not walked.
  static constexpr int kMaxDepth = 32;

  explicit PPTParser(Logger* logger);
  ~PPTParser() override { Close(); }

  void Close() override;
  bool Parse(const std::filesystem::path& path) override;
  bool GetText(std::string& out) override;
  size_t GetPicture(char* buf, size_t len) override;

 private:
  struct TextAtom {
    uint32_t offset;
    uint32_t length;
    bool wide;
  };

  // Calls fn(header, data position) for each record from pos over len
  // bytes; a record overrunning them ends the walk, keeping what was found.
  template <typename F>
  void ForEachRecord(uint64_t pos, uint64_t len, F&& fn);
  void RefuseOlderForms();
  void WalkAllRecords(uint64_t pos, uint64_t len, int depth);
  void ExtractTextAtom(uint64_t pos, uint64_t len);
  void ParsePictures();

  std::unique_ptr<CFB::COMPOUND_FILE_ENTRY> document_, pictures_entry_;
  std::unique_ptr<char[]> text_;
  std::vector<TextAtom> atoms_;
  size_t current_atom_ = 0;
  StoredPictures pictures_;
};

}  // namespace scrivel
