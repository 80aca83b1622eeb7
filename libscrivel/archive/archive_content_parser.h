// C7zipContentParser: the content parser of archives (7z, zip, rar, gz, bz2,
// tar, xz). Members are extracted one at a time into a private folder made for
// each archive read, read by the parser object's parser for their type, and
// removed when read; an archive inside is read by a nested C7zipContentParser
// as long as the level budget allows.
//
// Ownership: the parser object owns the top parser; a parser owns its archive
// reader and the nested parser of the member being read. Member parsers of
// other types are the parser object's, borrowed. Not thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "archive/archive_reader.h"
#include "content_parser.h"
#include "file_type_parser.h"

namespace scrivel {

class C7zipContentParser : public ContentParser {
 public:
  // tmp_dir: the folder in which each archive read gets its private folder.
  C7zipContentParser(IFileParser* files, IFileTypeParser* types, std::filesystem::path tmp_dir, int level,
                     Logger* logger);
  ~C7zipContentParser() override;

  // Archive levels read: the archive itself counts as one, a compression
  // layer around a tar (x.tar.gz) counts with the tar; 0 or 1 reads no archive
  // inside an archive.
  void SetDecompressionLevel(int n) { budget_ = n - 1; }

  bool Parse(bool ocr) override;
  const char* GetText() override;
  bool Status() override;
  void Close() override;

  // The private folder of the archive being read; empty when none.
  const std::filesystem::path& private_dir() const { return work_dir_; }
  // Most bytes on disk at once during the last archive read (nested included).
  uint64_t peak_bytes() const { return usage_.peak; }

 private:
  // Bytes extracted for one top-level archive, shared with nested parsers.
  struct DiskUsage {
    uint64_t left = 0;  // of the archive limit
    uint64_t on_disk = 0;
    uint64_t peak = 0;
  };
  enum class Start { kSkipped, kStarted };

  C7zipContentParser(C7zipContentParser& parent, std::filesystem::path dir, int level);
  bool top() const { return parent_usage_ == nullptr; }
  DiskUsage& usage() { return top() ? usage_ : *parent_usage_; }
  Start StartMember(uint32_t index, const char** text);
  // The parser for a member file, made current; false to skip the member.
  bool ChooseParser(FileType type);
  bool ExtractMember(uint32_t index, const std::string& name, const std::filesystem::path& file);
  void FinishMember();
  // Notes whether a member's chunk left its line open; returns the chunk.
  const char* Track(const char* chunk);
  void DropParser();
  void ForgetMemberFile(const std::filesystem::path& file);
  void RemoveWorkDir();

  Logger* logger_;
  std::unique_ptr<C7ZipParser> reader_;  // made on first use: loading the plug-in costs
  IFileParser* files_;
  IFileTypeParser* types_;
  ContentParser* current_ = nullptr;
  bool owns_current_ = false;
  bool open_line_ = false;  // the last chunk of a member did not end its line
  uint32_t next_ = 0;
  uint32_t count_ = 0;
  bool opened_ = false;
  std::filesystem::path tmp_dir_;
  int level_;
  int budget_ = 0;
  std::filesystem::path work_dir_;
  uint64_t current_size_ = 0;  // bytes of the member file being read
  DiskUsage usage_;
  DiskUsage* parent_usage_ = nullptr;
};

// Whether the start of a file reads as text: no NUL byte and few control bytes.
bool LooksLikeText(const std::filesystem::path& file);

}  // namespace scrivel
