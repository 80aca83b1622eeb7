/*
 * Turns XML members of a zip package into lines of text. ZipXmlIO holds one archive and at most
 * one open member, and libxml2 pulls that member's bytes through the two callbacks below as
 * XmlStream moves along. XmlTextExtractor walks the nodes, passes over filtered or ignored
 * elements and ends a line at a separator element. The order of calls is OpenZip, Open,
 * openXmlStream, then getLine until it returns false. The stream only borrows its XmlIO, which
 * must outlive the open reader.
 */
#include "xml_stream.h"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <utility>

#include "zip_api.h"

namespace scrivel {
namespace {

int xmlIORead(void* context, char* buffer, int length) {
  if (context == nullptr) return -1;
  return static_cast<XmlIO*>(context)->Read(buffer, length);
}

int xmlIOClose(void* context) {
  if (context == nullptr) return -1;
  static_cast<XmlIO*>(context)->Close();
  return 0;
}

std::string Owned(const xmlChar* s) { return s == nullptr ? std::string() : reinterpret_cast<const char*>(s); }

}  // namespace

int SafeXmlOptions() { return XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING; }

ZipXmlIO::ZipXmlIO(ZipXmlIO&& other) noexcept
    : logger_(other.logger_), file_(std::exchange(other.file_, nullptr)), archive_(std::exchange(other.archive_, nullptr)) {}

ZipXmlIO& ZipXmlIO::operator=(ZipXmlIO&& other) noexcept {
  CloseZip();
  std::swap(logger_, other.logger_);
  std::swap(file_, other.file_);
  std::swap(archive_, other.archive_);
  return *this;
}

ZipXmlIO::~ZipXmlIO() { CloseZip(); }

bool ZipXmlIO::OpenZip(const char* path) {
  int error = 0;
  const char* reason = nullptr;
  zip* archive = OpenZipPackage(path, &error, &reason);
  if (archive == nullptr) {
    if (reason != nullptr) {
      SCRIVEL_LOG(logger_, Info, "failed to open zip file: %s, error: %s", path, reason);
    } else {
      SCRIVEL_LOG(logger_, Info, "failed to open zip file: %s, error: %d", path, error);
    }
    return false;
  }
  // The old package is dropped only once the new one is open, so a failed call leaves the current
  // archive and its open member usable.
  CloseZip();
  archive_ = archive;
  return true;
}

bool ZipXmlIO::Open(const char* name) {
  if (archive_ == nullptr) return false;
  zip_file* file = ZipLib().zip_fopen(archive_, name, 0);
  if (file == nullptr) return false;
  Close();
  file_ = file;
  return true;
}

bool ZipXmlIO::Has(const char* name) const {
  return archive_ != nullptr && ZipLib().zip_name_locate(archive_, name, 0) >= 0;
}

int64_t ZipXmlIO::ReadMember(const char* name, uint8_t* buffer, uint64_t size) {
  if (archive_ == nullptr) return -1;
  const ZipApi& api = ZipLib();
  zip_stat_t st;
  api.zip_stat_init(&st);
  // libzip flags in valid which fields it filled in, so st.size counts only with ZIP_STAT_SIZE
  // set; a member exactly as large as the buffer still fits.
  if (buffer == nullptr || api.zip_stat(archive_, name, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || st.size > size) {
    return 0;
  }
  zip_file_t* file = api.zip_fopen(archive_, name, 0);
  if (file == nullptr) return 0;
  zip_int64_t n = api.zip_fread(file, buffer, size);
  api.zip_fclose(file);
  return n > 0 ? n : 0;
}

int ZipXmlIO::Read(char* buffer, int length) {
  if (file_ == nullptr || length < 0) return -1;
  return static_cast<int>(ZipLib().zip_fread(file_, buffer, static_cast<zip_uint64_t>(length)));
}

void ZipXmlIO::Close() {
  if (file_ != nullptr) {
    ZipLib().zip_fclose(file_);
    file_ = nullptr;
  }
}

void ZipXmlIO::CloseZip() {
  Close();
  if (archive_ != nullptr) {
    ZipLib().zip_discard(archive_);  // read-only: nothing to write back
    archive_ = nullptr;
  }
}

XmlStream::XmlStream(XmlStream&& other) noexcept : reader_(std::exchange(other.reader_, nullptr)) {}

XmlStream& XmlStream::operator=(XmlStream&& other) noexcept {
  close();
  reader_ = std::exchange(other.reader_, nullptr);
  return *this;
}

bool XmlStream::open(XmlIO* io, int options) {
  xmlTextReaderPtr reader = xmlReaderForIO(xmlIORead, xmlIOClose, io, nullptr, nullptr, options);
  if (reader == nullptr) return false;
  // Reading the first node here means that an open stream already stands on a node, and that input
  // with no readable node fails at open.
  if (xmlTextReaderRead(reader) != 1) {
    xmlFreeTextReader(reader);
    return false;
  }
  close();
  reader_ = reader;
  return true;
}

void XmlStream::close() {
  if (reader_ != nullptr) {
    xmlFreeTextReader(reader_);
    reader_ = nullptr;
  }
}

bool XmlStream::next() { return reader_ != nullptr && xmlTextReaderRead(reader_) == 1; }

int XmlStream::nodeType() const {
  if (reader_ == nullptr) return kOther;
  switch (xmlTextReaderNodeType(reader_)) {
    case XML_READER_TYPE_ELEMENT: return kElementStart;
    case XML_READER_TYPE_TEXT: return kText;
    case XML_READER_TYPE_END_ELEMENT: return kElementEnd;
    default: return kOther;
  }
}

bool XmlStream::isCharacterData() const {
  if (reader_ == nullptr) return false;
  int type = xmlTextReaderNodeType(reader_);
  return type == XML_READER_TYPE_WHITESPACE || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE ||
         type == XML_READER_TYPE_CDATA;
}

bool XmlStream::isEmptyElement() const { return reader_ != nullptr && xmlTextReaderIsEmptyElement(reader_) == 1; }

std::string XmlStream::name() const { return reader_ ? Owned(xmlTextReaderConstLocalName(reader_)) : std::string(); }
std::string XmlStream::fullName() const { return reader_ ? Owned(xmlTextReaderConstName(reader_)) : std::string(); }
std::string XmlStream::namePrefix() const { return reader_ ? Owned(xmlTextReaderConstPrefix(reader_)) : std::string(); }
std::string XmlStream::content() const { return reader_ ? Owned(xmlTextReaderConstValue(reader_)) : std::string(); }

std::string_view XmlStream::contentView() const {
  const xmlChar* value = reader_ ? xmlTextReaderConstValue(reader_) : nullptr;
  return value == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(value));
}

// The reader hands out a copy here, unlike the Const getters above, so it is freed after being
// copied again. A missing attribute and an empty one both give an empty string.
std::string XmlStream::attribute(const char* name) const {
  if (reader_ == nullptr) return {};
  xmlChar* value = xmlTextReaderGetAttribute(reader_, reinterpret_cast<const xmlChar*>(name));
  std::string out = Owned(value);
  if (value != nullptr) xmlFree(value);
  return out;
}

int XmlStream::depth() const { return reader_ ? xmlTextReaderDepth(reader_) : -1; }

bool XmlTextExtractor::openXmlStream(XmlIO* io) {
  ok_ = stream_.open(io, SafeXmlOptions());
  return ok_;
}

// Clears the position kept for the last member, which openXmlStream does not do, while the name
// sets and the filter stay. As ok_ becomes true again, a getLine without a new stream returns true
// once with nothing appended, then false.
void XmlTextExtractor::closeXmlStream() {
  stream_.close();
  ok_ = true;
  text_depth_ = -1;
  text_offset_ = 0;
}

void XmlTextExtractor::Track(int kind, const std::string& name) {
  if (kind == XmlStream::kElementStart) {
    bool text = std::find(text_elements_.begin(), text_elements_.end(), name) != text_elements_.end();
    if (!text && text_depth_ < 0) return;  // the common case: nothing to look up
    int depth = stream_.depth();
    // An element no deeper than the tracked one cannot lie inside it, so tracking ends even if no
    // end tag was seen.
    if (depth <= text_depth_) text_depth_ = -1;
    // The reader reports no end node for an empty element, so nothing would end the tracking.
    if (text && !stream_.isEmptyElement()) text_depth_ = depth;
  } else if (kind == XmlStream::kElementEnd && text_depth_ >= 0 && stream_.depth() <= text_depth_) {
    text_depth_ = -1;
  }
}

bool XmlTextExtractor::LeftOut(const std::string& name) const {
  // The filter returns true to keep an element, and the ignored names still apply to what it
  // keeps.
  if (filter_ != nullptr && !filter_(&stream_)) return true;
  return ignores_.count(name) > 0;
}

// Line breaks at the end of the node's value are dropped, so a value of nothing else appends
// nothing. With 65536 bytes of room, a value of 100000 bytes gives 65536 now, and text_offset_
// lets the next call take the other 34464. If the first byte left behind is a UTF-8 continuation
// byte, the cut moves back to where that character starts. In a nearly full piece that can leave 0
// bytes to take; the next piece then has full room.
bool XmlTextExtractor::AppendText(std::string& line, size_t room) {
  std::string_view content = stream_.contentView();
  size_t end = content.find_last_not_of("\r\n");
  end = end == std::string_view::npos ? 0 : end + 1;
  if (text_offset_ >= end) {
    text_offset_ = 0;
    return false;
  }
  size_t take = end - text_offset_;
  if (take <= room) {
    line.append(content.substr(text_offset_, take));
    text_offset_ = 0;
    return false;
  }
  // Back to the start of a character: a piece is whole UTF-8.
  take = room;
  while (take > 0 && (static_cast<unsigned char>(content[text_offset_ + take]) & 0xC0) == 0x80) --take;
  line.append(content.substr(text_offset_, take));
  text_offset_ += take;
  return true;
}

bool XmlTextExtractor::getLine(std::string& line) {
  if (!ok_) return false;
  const size_t start = line.size();
  for (;;) {
    int kind = stream_.nodeType();
    std::string name = kind == XmlStream::kElementStart ? stream_.name() : std::string();
    Track(kind, name);
    bool text = kind == XmlStream::kText ||
                (text_depth_ >= 0 && stream_.depth() == text_depth_ + 1 && stream_.isCharacterData());
    if (text) {
      size_t used = line.size() - start;
      // A full piece goes out now; the stream stays on this node when part
      // of its text is still to come.
      if (used >= kMaxPiece || AppendText(line, kMaxPiece - used)) return true;
    } else if (kind == XmlStream::kElementStart) {
      if (LeftOut(name)) {
        int depth = stream_.depth();
        do {
          ok_ = stream_.next();
          if (!ok_) return false;
        } while (stream_.depth() > depth);
        // The skip ends on the element's own end tag or, if it was empty, on the node after it, so
        // name and tracking are brought up to date.
        name = stream_.name();
        Track(stream_.nodeType(), name);
      }
      // A separator ends the text before it, and only if there is some. With p as separator,
      // <p>a</p><p>b</p> gives "a" with a line break at the second p, then "b" without one. The
      // stream must step past the separator first, or the next call would meet it again.
      if (!line.empty() && separators_.count(name) > 0) {
        ok_ = stream_.next();
        line.push_back('\n');
        return true;
      }
    }
    ok_ = stream_.next();
    // The end of the document and a parse error look alike here: what was gathered goes out, and
    // the next call returns false.
    if (!ok_) return true;
  }
}

}  // namespace scrivel
