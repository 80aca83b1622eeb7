// Zip members read as a stream of XML nodes, and a text extractor over them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util.h"

struct _xmlTextReader;
struct zip;
struct zip_file;

namespace scrivel {

class XmlIO {
 public:
  virtual void Close() = 0;
  // Up to length bytes of the open member; 0 at the end, negative on error.
  virtual int Read(char* buffer, int length) = 0;
  virtual ~XmlIO() = default;
};

// One member at a time of one open zip package.
class ZipXmlIO : public XmlIO {
 public:
  explicit ZipXmlIO(Logger* logger) : logger_(logger) {}
  ZipXmlIO(ZipXmlIO&& other) noexcept;
  ZipXmlIO& operator=(ZipXmlIO&& other) noexcept;
  ZipXmlIO(const ZipXmlIO&) = delete;
  ZipXmlIO& operator=(const ZipXmlIO&) = delete;
  ~ZipXmlIO() override;

  bool OpenZip(const char* path);
  bool Open(const char* name);
  // Whether the open package has a member of that exact name.
  bool Has(const char* name) const;
  // Reads the member of that name whole into the buffer, through a handle
  // of its own (the member open for the XML stream stays as it is). The
  // bytes read; 0 when there is no such member, its size is unknown or over
  // size, or it cannot be read; -1 without an open package.
  int64_t ReadMember(const char* name, uint8_t* buffer, uint64_t size);
  int Read(char* buffer, int length) override;
  void Close() override;
  void CloseZip();

 private:
  Logger* logger_;
  zip_file* file_ = nullptr;
  zip* archive_ = nullptr;
};

class XmlStream {
 public:
  enum Kind { kElementStart = 0, kText = 1, kElementEnd = 2, kOther = 3 };

  XmlStream() = default;
  XmlStream(XmlStream&& other) noexcept;
  XmlStream& operator=(XmlStream&& other) noexcept;
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;
  virtual ~XmlStream() { close(); }

  // Opens a reader on io and reads its first node.
  bool open(XmlIO* io, int options);
  void close();
  bool next();
  int nodeType() const;
  // White space (significant or not) or a CDATA section: character data that
  // nodeType counts among the other kinds.
  bool isCharacterData() const;
  bool isEmptyElement() const;
  std::string name() const;
  std::string fullName() const;
  std::string namePrefix() const;
  std::string content() const;
  // The node's value in place, valid until the stream moves on.
  std::string_view contentView() const;
  std::string attribute(const char* name) const;
  int depth() const;

 private:
  _xmlTextReader* reader_ = nullptr;
};

class XmlTextExtractor : private util::NonCopyable {
 public:
  using Filter = bool (*)(const XmlStream*);

  virtual ~XmlTextExtractor() = default;

  bool openXmlStream(XmlIO* io);
  void closeXmlStream();
  void setIgnores(std::initializer_list<std::string> names) { ignores_ = names; }
  void setSeparators(std::initializer_list<std::string> names) { separators_ = names; }
  void setFilter(Filter filter) { filter_ = filter; }
  // Elements whose white space and CDATA count as text: a space between two
  // words is often a run of its own.
  void setTextElements(std::initializer_list<std::string> names) { text_elements_ = names; }
  // Appends the next line to line; false when nothing more can be read. A
  // line longer than kMaxPiece bytes comes in pieces of at most that many
  // (cut between UTF-8 characters, the last piece ending the line), so one
  // huge paragraph or text node never gathers whole in memory.
  bool getLine(std::string& line);
  static constexpr size_t kMaxPiece = 64 * 1024;
  bool ok() const { return ok_; }

 private:
  bool LeftOut(const std::string& name) const;
  // Keeps text_depth_ up to date at an element start (of that name) or end.
  void Track(int kind, const std::string& name);
  // Appends the text node's value from text_offset_ on, up to room bytes;
  // true when part of it is left for the next piece.
  bool AppendText(std::string& line, size_t room);

  std::set<std::string> ignores_;
  std::set<std::string> separators_;
  std::vector<std::string> text_elements_;  // a name or two: compared in turn
  int text_depth_ = -1;  // depth of the text element the stream is in, or -1
  size_t text_offset_ = 0;  // bytes of the current text node already handed out
  XmlStream stream_;
  Filter filter_ = nullptr;
  bool ok_ = true;
};

// Parser options for outside XML: never touch the network, and keep
// libxml2's own complaints off standard error.
int SafeXmlOptions();

}  // namespace scrivel
