// Word, PowerPoint and Excel documents of the Office Open XML family.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "content_parser.h"
#include "xml_stream.h"

namespace scrivel {

class OOXmlParser : public PictureSource, private util::NonCopyable {
 public:
  using Names = std::initializer_list<std::string>;

  explicit OOXmlParser(Logger* logger) : zip_(logger), logger_(logger) {}
  ~OOXmlParser() override { Close(); }

  // Whether the next Parse lists the pictures: only text recognition reads them.
  void set_want_pictures(bool want) { want_pictures_ = want; }
  // Pictures listed per document at most: each is read and recognised in turn.
  static constexpr size_t kMaxPictures = 1000;

  bool ParseDocx(const std::filesystem::path& path);
  bool ParsePptx(const std::filesystem::path& path);
  bool ParseXlsx(const std::filesystem::path& path);
  bool ParseOOXmlFile(const std::filesystem::path& path, Names text_types, Names picture_types, Names ignores,
                      Names separators, XmlTextExtractor::Filter filter);
  bool GetLine(std::string& line);
  bool Status() const { return status_ && extractor_.ok(); }
  bool HaveImages() override { return have_pictures_; }
  int64_t GetImage(uint8_t* buffer, uint32_t size) override;
  void NextImage();
  void Close();

 private:
  bool ReadContentTypes(Names text_types, Names picture_types, std::vector<std::string>& rels);
  void ReadRelationships(const std::string& rels, std::set<std::string>& seen);
  bool OpenPart();
  bool Fail(const std::string& message);
  void Reset();

  XmlTextExtractor extractor_;
  XmlStream stream_;
  ZipXmlIO zip_;
  bool status_ = false;
  bool have_pictures_ = false;
  bool want_pictures_ = true;
  std::string path_;
  std::vector<std::string> parts_;
  std::vector<std::string>::iterator part_ = parts_.end();
  std::vector<std::string> pictures_;
  std::vector<std::string>::iterator picture_ = pictures_.end();
  Logger* logger_;
};

class COOXmlContentParser : public ContentParser {
 public:
  COOXmlContentParser(ContentParser* picture, Logger* logger)
      : reader_(std::make_unique<OOXmlParser>(logger)), picture_(picture) {}

  bool Parse(bool ocr) override;
  const char* GetText() override;
  bool Status() override;
  void Close() override;

 private:
  std::unique_ptr<OOXmlParser> reader_;
  ContentParser* picture_;
  std::string text_;
  bool open_line_ = false;  // the last line of text did not end with a line feed
};

}  // namespace scrivel
