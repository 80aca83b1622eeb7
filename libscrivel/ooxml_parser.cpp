#include "ooxml_parser.h"

#include "zip_api.h"

#include <set>

namespace scrivel {
namespace {

// Cells that hold an index into the shared strings carry no text of their own.
bool NotSharedStringCell(const XmlStream* stream) {
  return !(stream->name() == "c" && stream->attribute("t") == "s");
}

// word/document.xml -> word/_rels/document.xml.rels
std::string RelsNameOf(const std::string& part) {
  std::filesystem::path p(part);
  return (p.parent_path() / "_rels" / (p.filename().string() + ".rels")).string();
}

// A relationship target, relative to the folder the rels folder sits in, or
// to the package root when it begins with "/".
std::string ResolveTarget(const std::string& rels, const std::string& target) {
  std::filesystem::path resolved;
  if (!target.empty() && target[0] == '/') {
    resolved = std::filesystem::path(target.substr(1));
  } else {
    resolved = std::filesystem::path(rels).parent_path().parent_path() / target;
  }
  return resolved.lexically_normal().string();
}

}  // namespace

bool OOXmlParser::ParseDocx(const std::filesystem::path& path) {
  return ParseOOXmlFile(path,
                        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
                         "application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml",
                         "application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml"},
                        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
                         "application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml",
                         "application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml"},
                        {"instrText", "script"}, {"br", "p", "tab"}, nullptr);
}

// The runs of one paragraph join without a break: a word may be split across
// runs of different formatting ("F" + "ee").
bool OOXmlParser::ParsePptx(const std::filesystem::path& path) {
  return ParseOOXmlFile(path, {"application/vnd.openxmlformats-officedocument.presentationml.slide+xml"},
                        {"application/vnd.openxmlformats-officedocument.presentationml.slide+xml"}, {}, {"p", "br"},
                        nullptr);
}

// Each shared string and each cell is a line; the runs of a rich-text string
// join, and its phonetic guide (rPh) is left out like formulas.
bool OOXmlParser::ParseXlsx(const std::filesystem::path& path) {
  return ParseOOXmlFile(path,
                        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml",
                         "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"},
                        {"application/vnd.openxmlformats-officedocument.drawing+xml"}, {"f", "rPh"}, {"si", "c"},
                        NotSharedStringCell);
}

void OOXmlParser::Reset() {
  parts_.clear();
  part_ = parts_.end();
  pictures_.clear();
  picture_ = pictures_.end();
  extractor_.closeXmlStream();
  stream_.close();
  zip_.CloseZip();
  status_ = have_pictures_ = false;
}

bool OOXmlParser::Fail(const std::string& message) {
  Reset();
  logger_->Info(message.c_str());
  return false;
}

bool OOXmlParser::ReadContentTypes(Names text_types, Names picture_types, std::vector<std::string>& rels) {
  if (!zip_.Open("[Content_Types].xml")) return Fail("failed to open office [Content_Types].xml file");
  if (!stream_.open(&zip_, SafeXmlOptions())) return Fail("failed to open xml stream for file:" + path_);
  std::set<std::string> texts(text_types), pictures(picture_types);
  // A part listed twice is still read once: repeated listings would otherwise
  // multiply a small package's text without bound.
  std::set<std::string> seen_parts, seen_rels;
  do {
    if (stream_.nodeType() != XmlStream::kElementStart || stream_.name() != "Override") continue;
    std::string type = stream_.attribute("ContentType");
    std::string name = stream_.attribute("PartName");
    if (name.size() < 2) continue;
    if (name[0] == '/') name.erase(0, 1);
    if (texts.count(type) && seen_parts.insert(name).second) parts_.push_back(name);
    if (pictures.count(type) && seen_rels.insert(RelsNameOf(name)).second) rels.push_back(RelsNameOf(name));
  } while (stream_.next());
  stream_.close();
  return true;
}

// Each picture member once, only those the package holds, and at most
// kMaxPictures: a small package can list a million relationships.
void OOXmlParser::ReadRelationships(const std::string& rels, std::set<std::string>& seen) {
  if (pictures_.size() >= kMaxPictures) return;
  if (!zip_.Open(rels.c_str()) || !stream_.open(&zip_, SafeXmlOptions())) return;
  do {
    if (stream_.nodeType() != XmlStream::kElementStart || stream_.name() != "Relationship") continue;
    if (stream_.attribute("Type").find("relationships/image") == std::string::npos) continue;
    std::string member = ResolveTarget(rels, stream_.attribute("Target"));
    if (seen.count(member) > 0 || !zip_.Has(member.c_str())) continue;
    if (pictures_.size() >= kMaxPictures) {
      SCRIVEL_LOG(logger_, Notice, "office document %s lists more than %zu pictures: the rest are not read",
                  path_.c_str(), kMaxPictures);
      break;
    }
    seen.insert(member);
    pictures_.push_back(std::move(member));
  } while (stream_.next());
  stream_.close();
}

// Opens the part at part_, or the first after it that opens: a part the
// content types name but the package lacks is skipped, not the whole document.
bool OOXmlParser::OpenPart() {
  for (; part_ != parts_.end(); ++part_) {
    extractor_.closeXmlStream();
    zip_.Close();
    logger_->Debug(part_->c_str());
    if (!zip_.Open(part_->c_str())) {
      SCRIVEL_LOG(logger_, Info, "skipping office xml part missing from the package: %s", part_->c_str());
      continue;
    }
    if (extractor_.openXmlStream(&zip_)) return true;
    SCRIVEL_LOG(logger_, Info, "skipping office xml part that cannot be read: %s", part_->c_str());
  }
  return false;
}

bool OOXmlParser::ParseOOXmlFile(const std::filesystem::path& path, Names text_types, Names picture_types,
                                 Names ignores, Names separators, XmlTextExtractor::Filter filter) {
  path_ = path.string();
  status_ = zip_.OpenZip(path_.c_str());
  if (!status_) {
    logger_->Info(("failed to open zip file:" + path_).c_str());
    return false;
  }
  std::vector<std::string> rels;
  if (!ReadContentTypes(text_types, picture_types, rels)) return false;
  if (want_pictures_) {
    std::set<std::string> seen;
    for (const auto& r : rels) ReadRelationships(r, seen);
  }
  part_ = parts_.begin();
  if (parts_.empty()) {
    Reset();
    return false;
  }
  picture_ = pictures_.begin();
  have_pictures_ = !pictures_.empty();
  if (!OpenPart()) return Fail("no readable office xml part in " + path_);
  extractor_.setIgnores(ignores);
  extractor_.setSeparators(separators);
  extractor_.setFilter(filter);
  extractor_.setTextElements({"t"});
  status_ = true;
  return true;
}

bool OOXmlParser::GetLine(std::string& line) {
  if (part_ == parts_.end() || !status_) return false;
  extractor_.getLine(line);
  if (extractor_.ok()) return true;
  if (++part_ == parts_.end()) {
    status_ = false;
    return true;
  }
  // Keep the last words of this part apart from the first of the next.
  if (!line.empty() && line.back() != '\n') line.push_back('\n');
  status_ = OpenPart();
  return true;
}

int64_t OOXmlParser::GetImage(uint8_t* buffer, uint32_t size) {
  if (!have_pictures_) return 0;
  // From the package still open from the text: never reopened by its name,
  // which may by now lead to another file, and whose whole directory a
  // reopening would read again for every picture.
  const int64_t taken = zip_.ReadMember(picture_->c_str(), buffer, size);
  if (taken < 0) {
    have_pictures_ = false;
    return 0;
  }
  NextImage();
  return taken;
}

void OOXmlParser::NextImage() {
  if (picture_ != pictures_.end()) ++picture_;
  if (picture_ == pictures_.end()) have_pictures_ = false;
}

void OOXmlParser::Close() { Reset(); }

bool COOXmlContentParser::Parse(bool ocr) {
  ocr_ = ocr;
  open_line_ = false;
  reader_->set_want_pictures(ocr);
  reader_->ForgetPictures();
  switch (file_type_) {
    case Docx: return reader_->ParseDocx(path_);
    case Pptx: return reader_->ParsePptx(path_);
    case Xlsx: return reader_->ParseXlsx(path_);
    default: return false;
  }
}

const char* COOXmlContentParser::GetText() {
  if (reader_->Status()) {
    text_.clear();
    if (!reader_->GetLine(text_)) return nullptr;
    open_line_ = LeavesLineOpen(text_.c_str());
    return text_.c_str();
  }
  return NextPictureText(ocr_, picture_, reader_.get(), &open_line_);
}

bool COOXmlContentParser::Status() { return reader_->Status() || PicturesPending(ocr_, picture_, reader_.get()); }

void COOXmlContentParser::Close() {
  picture_->Close();
  reader_->Close();
}

}  // namespace scrivel
