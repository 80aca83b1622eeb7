// scrivel-cat: prints the text of documents the way the scanning service reads
// them (parser object, GetParserObjectOfType, Parse, GetText while Status, Close).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scrivel/scrivel.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: scrivel-cat [--no-ocr] [--debug] [--models DIR] [--tmp DIR] FILE...\n"
               "  --no-ocr      do not hand embedded pictures to text recognition\n"
               "  --debug       also print the library's debug lines (standard error)\n"
               "  --models DIR  text-recognition model folder (default: the build's)\n"
               "  --tmp DIR     temporary archive folder (default /tmp)\n");
}

// Standard error, debug lines only when asked. Counts the errors, so that a
// file whose text is partly missing (an archive member that cannot be read)
// does not pass for a file read whole.
class CatLogger : public scrivel::Logger {
 public:
  explicit CatLogger(bool debug) : debug_(debug) {}
  void Fault(const char* m) override { Line("warnning: ", m); }
  void Err(const char* m) override {
    if (m != nullptr) ++errors_;
    Line("error:", m);
  }
  void Notice(const char* m) override { Line("warnning: ", m); }
  void Info(const char* m) override { Line("info: ", m); }
  void Debug(const char* m) override {
    if (debug_) Line("debug: ", m);
  }
  int errors() const { return errors_; }

 private:
  static void Line(const char* prefix, const char* m) {
    if (m != nullptr) std::fprintf(stderr, "%s%s\n", prefix, m);
  }

  bool debug_;
  int errors_ = 0;
};

// 0 when text was read, 1 when the file has no parser, cannot be parsed, or
// logged an error while it was read.
int Cat(scrivel::IFileParser* parser, CatLogger& log, const char* path, bool ocr) {
  const int errors_before = log.errors();
  // Bounded as the scanning service reads it: a small package cannot print
  // more than the document text limit.
  scrivel::IContentParser* content = GetParserObjectOfType(parser, path, GetDocumentFileType(path));
  if (content == nullptr) {
    std::fprintf(stderr, "scrivel-cat: %s: no parser for this file type\n", path);
    return 1;
  }
  int rc = 0;
  if (content->Parse(ocr)) {
    while (content->Status()) {
      if (const char* chunk = content->GetText()) std::fputs(chunk, stdout);
    }
  } else {
    std::fprintf(stderr, "scrivel-cat: %s: cannot parse\n", path);
    rc = 1;
  }
  content->Close();
  if (rc == 0 && log.errors() != errors_before) {
    std::fprintf(stderr, "scrivel-cat: %s: read with errors, some text is missing\n", path);
    rc = 1;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  bool ocr = true;
  bool debug = false;
  std::string models = SCRIVEL_DEFAULT_MODELS;
  std::string tmp = "/tmp";
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-ocr") == 0) {
      ocr = false;
    } else if (std::strcmp(argv[i], "--debug") == 0) {
      debug = true;
    } else if (std::strcmp(argv[i], "--models") == 0 && i + 1 < argc) {
      models = argv[++i];
    } else if (std::strcmp(argv[i], "--tmp") == 0 && i + 1 < argc) {
      tmp = argv[++i];
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      Usage();
      return 2;
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.empty()) {
    Usage();
    return 2;
  }
  Init();
  CatLogger log(debug);
  scrivel::IFileParser* parser = CreateFileParserObj(models.c_str(), tmp.c_str(), &log);
  if (parser == nullptr) {
    std::fprintf(stderr, "scrivel-cat: cannot create the parser object\n");
    return 1;
  }
  parser->SetDecompressionLevel(3);
  int rc = 0;
  for (const char* f : files) rc |= Cat(parser, log, f, ocr);
  ReleaseFileParserObj(parser);
  std::fflush(stdout);
  return rc;
}
