// Helpers shared by libscrivel's tests: temporary folders, documents made on
// the fly (zip packages, PDF files), a recording logger and a stand-in
// picture recogniser.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ocr/ocr_content_parser.h"
#include "qv/testkit/temp_dir.h"
#include "scrivel/scrivel.h"

namespace scrivel::testing {

namespace fs = std::filesystem;

using TempDir = qv::testkit::TempDir;

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Standard output of a shell command.
inline std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

inline bool HaveTool(const std::string& name) { return Shell("command -v " + name).size() > 0; }

inline std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

using Members = std::vector<std::pair<std::string, std::string>>;

// A zip package holding the members in order.
inline void MakeZip(const std::string& path, const Members& members) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : members) {
    zip_source_t* src = zip_source_buffer(archive, content.data(), content.size(), 0);
    zip_file_add(archive, name.c_str(), src, ZIP_FL_OVERWRITE);
  }
  zip_close(archive);  // reads the buffers, which are still alive here
}

struct PdfImage {
  int width = 16;
  int height = 16;
  std::string color_space = "DeviceGray";
  std::string data;   // raw samples; when empty, grey with the image's number in the document first
                      // (so that no two are alike: a picture met again is recognised once)
  std::string extra;  // more dictionary entries, to break an image on purpose
  bool broken = false;  // a stream that does not inflate
};

struct PdfPage {
  std::string content;  // page content stream
  std::vector<PdfImage> images;
  bool missing = false;  // the page tree points at an object that is not there
  std::string entries;   // more page dictionary entries (a crop box, say)
  std::string filter;    // the content's filter: FlateDecode deflates it, others take it as it is
  std::string xobjects;  // more XObject resources, "/Name n 0 R"
};

inline std::string Deflate(const std::string& data) {
  uLongf packed_size = compressBound(data.size());
  std::string packed(packed_size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(data.data()),
           data.size());
  packed.resize(packed_size);
  return packed;
}

// A small PDF file: font F1 is Helvetica, F2 maps the code of "A" to U+1D400
// and the code of "B" to "A" and U+0000. Objects given in extra follow the fixed ones
// as objects 6, 7, ...; pages come after them.
inline std::string BuildPdf(const std::vector<PdfPage>& pages, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> objects(5);
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
  objects[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 5 0 R >>";
  std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def /CMapType 2 def\n"
      "1 begincodespacerange <00> <FF> endcodespacerange\n"
      "2 beginbfchar <41> <D835DC00> <42> <00410000> endbfchar\n"
      "endcmap CMapName currentdict /CMap defineresource pop end end\n";
  objects[4] = "<< /Length " + std::to_string(cmap.size()) + " >>\nstream\n" + cmap + "\nendstream";
  auto stream = [](const std::string& dict, const std::string& data) {
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
  };
  for (const auto& o : extra) objects.push_back(o);
  std::string kids;
  int images_made = 0;
  for (const auto& page : pages) {
    if (page.missing) {
      kids += "999 0 R ";
      continue;
    }
    std::string xobjects = page.xobjects + " ", draw = page.content;
    std::vector<std::string> image_objects;
    for (size_t i = 0; i < page.images.size(); ++i) {
      const PdfImage& im = page.images[i];
      size_t channels = im.color_space == "DeviceRGB" ? 3 : 1;
      std::string data = im.data;
      if (data.empty()) {
        data.assign(size_t(im.width) * im.height * channels, '\x80');
        data[0] = static_cast<char>(++images_made);
      }
      // Large images go in compressed so that test files stay small.
      std::string packed = Deflate(data);
      if (im.broken) packed = "not deflate data at all";
      image_objects.push_back(stream("/Type /XObject /Subtype /Image /Width " + std::to_string(im.width) +
                                         " /Height " + std::to_string(im.height) + " /ColorSpace /" + im.color_space +
                                         " /BitsPerComponent 8 /Filter /FlateDecode " + im.extra,
                                     packed));
      draw += "\nq 100 0 0 100 " + std::to_string(50 + 110 * i) + " 50 cm /Im" + std::to_string(i) + " Do Q";
    }
    size_t page_no = objects.size() + 1;
    size_t content_no = page_no + 1;
    for (size_t i = 0; i < image_objects.size(); ++i) {
      xobjects += "/Im" + std::to_string(i) + " " + std::to_string(content_no + 1 + i) + " 0 R ";
    }
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + page.entries + " /Contents " +
                      std::to_string(content_no) + " 0 R /Resources << /Font << /F1 3 0 R /F2 4 0 R >> /XObject << " +
                      xobjects + ">> >> >>");
    if (page.filter.empty()) {
      objects.push_back(stream("", draw));
    } else {
      objects.push_back(stream("/Filter /" + page.filter, page.filter == "FlateDecode" ? Deflate(draw) : draw));
    }
    for (auto& o : image_objects) objects.push_back(o);
    kids += std::to_string(page_no) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A content stream that writes each line with Helvetica at the given size.
inline std::string TextContent(const std::vector<std::string>& lines, int size = 12) {
  std::string s = "BT /F1 " + std::to_string(size) + " Tf " + std::to_string(size + 2) + " TL 40 760 Td\n";
  for (const auto& line : lines) s += "(" + line + ") Tj T*\n";
  return s + "ET";
}

struct LogLine {
  std::string level;
  std::string text;
};

class RecordingLogger : public Logger {
 public:
  void Fault(const char* m) override { Add("fault", m); }
  void Err(const char* m) override { Add("err", m); }
  void Notice(const char* m) override { Add("notice", m); }
  void Info(const char* m) override { Add("info", m); }
  void Debug(const char* m) override { Add("debug", m); }
  bool Has(const std::string& level, const std::string& text) const {
    for (const auto& l : lines) {
      if (l.level == level && l.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<LogLine> lines;

 private:
  void Add(const char* level, const char* m) { lines.push_back({level, m ? m : "(null)"}); }
};

// Answers every picture with fixed lines; pictures whose first byte is '!'
// are refused. Records what it was handed.
class FakeRecognizer : public PictureRecognizer {
 public:
  explicit FakeRecognizer(std::vector<std::string> lines, std::vector<std::string>* seen = nullptr)
      : lines_(std::move(lines)), seen_(seen) {}
  bool ParseFromBuf(const uint8_t* data, uint32_t length) override {
    if (seen_) seen_->emplace_back(reinterpret_cast<const char*>(data), length);
    count_ = length > 0 && data[0] != '!' ? static_cast<int>(lines_.size()) : 0;
    return length > 0 && data[0] != '!';
  }
  int GetResultCount() override { return count_; }
  const char* GetItemText(int index) override {
    line_ = lines_[index] + "\n";
    return line_.c_str();
  }

 private:
  std::vector<std::string> lines_;
  std::vector<std::string>* seen_;
  std::string line_;
  int count_ = 0;
};

struct Chunks {
  std::vector<std::string> texts;  // non-null chunks in order
  int nulls = 0;
  std::string Joined() const {
    std::string all;
    for (const auto& t : texts) all += t;
    return all;
  }
};

// The scanning service's loop after a successful Parse; bounded.
inline Chunks ReadAll(IContentParser* parser) {
  Chunks out;
  for (int guard = 0; parser->Status() && guard < 1000000; ++guard) {
    if (const char* t = parser->GetText()) {
      out.texts.emplace_back(t);
    } else {
      ++out.nulls;
    }
  }
  return out;
}

// Hands parser the file, parses it and reads it all, then closes it.
template <typename Parser>
Chunks ParseAndRead(Parser& parser, const std::string& path, FileType type, bool ocr, bool* parsed = nullptr) {
  parser.SetFile(path, type);
  bool ok = parser.Parse(ocr);
  if (parsed) *parsed = ok;
  Chunks out;
  if (ok) out = ReadAll(&parser);
  parser.Close();
  return out;
}

// Fixture for a parser that lends its pictures to a picture parser.
template <typename Host>
class HostTest : public ::testing::Test {
 protected:
  // Gives the picture parser a recogniser that answers with these lines.
  void WithRecognizer(std::vector<std::string> lines) {
    picture_ = std::make_unique<COcrContentParser>(".", &log_, std::make_unique<FakeRecognizer>(lines, &seen_));
    parser_ = std::make_unique<Host>(picture_.get(), &log_);
  }

  TempDir dir_;
  RecordingLogger log_;
  std::vector<std::string> seen_;  // pictures handed to the recogniser
  std::unique_ptr<COcrContentParser> picture_ = std::make_unique<COcrContentParser>(".", &log_);
  std::unique_ptr<Host> parser_ = std::make_unique<Host>(picture_.get(), &log_);
};

}  // namespace scrivel::testing
