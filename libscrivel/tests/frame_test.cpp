/*
 * Checks the library's outer interface: how a path's extension picks a file type and a parser,
 * what happens to files that are not documents, how text limits and exceptions are contained,
 * where messages go and which symbols are exported. The usual path through a document is Init,
 * which fills the extension map, CreateFileParserObj, a parser asked for by path or type, Parse, a
 * loop over Status and GetText, Close, and at last ReleaseFileParserObj. Environment variables,
 * the alarm and the capture of standard error act on the whole process, so tests undo them before
 * they end. The picture parser is driven directly at the end, once with a fake recogniser and once
 * without one.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <set>

#include "file_parser.h"
#include "test_support.h"

namespace scrivel {
namespace {

using namespace testing;

TEST(ScrivelFrame, TypesOfPaths) {
  Init();
  // The type comes from what follows the last dot of the last path component, whatever its case:
  // "x.tar.gz" is Gz, and the dot in "/a.b/readme" belongs to a folder and does not count. A name
  // that is nothing but an extension (".pdf") or ends in its dot ("a.") has no type.
  const std::pair<const char*, FileType> cases[] = {
      {"notes", Unrecognized},   {".pdf", Unrecognized},     {"a.", Unrecognized},     {"/a.b/readme", Unrecognized},
      {"dir/..", Unrecognized},  {"a.HTML", SourceCode},     {"b.json", Json},         {"c.xml", Xml},
      {"d.log", Log},            {"e.exe", Executable},      {"A.DocX", Docx},         {"x.tar.gz", Gz},
      {"REPORT.PDF", Pdf},       {"/x/y.Pdf", Pdf},          {"t.md", Text},           {"t.csv", Text},
      {"p.jpeg", Jpeg},          {"s.7z", SevenZip},         {"z.xz", Xz},             {"q.pptx", Pptx},
      {"w.xls", Xls},            {"unknown.abc", Unrecognized},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(GetDocumentFileType(path), type) << path;
}

TEST(ScrivelFrame, EveryPathIsUnrecognisedBeforeInit) {
  // A fresh copy of the library, whose extension map has not been filled.
  void* lib = dlopen(SCRIVEL_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // Taking the pointer types from the declared functions keeps these calls in step with the
  // header. The lookup is by plain name, so both functions must be exported without C++ name
  // mangling.
  auto* type_of = reinterpret_cast<decltype(&::GetDocumentFileType)>(dlsym(lib, "GetDocumentFileType"));
  auto* init = reinterpret_cast<decltype(&::Init)>(dlsym(lib, "Init"));
  ASSERT_TRUE(type_of && init);
  // This has to run before init(): the same path gives Unrecognized now and Pdf afterwards, which
  // shows that Init alone makes the difference.
  EXPECT_EQ(type_of("a.pdf"), Unrecognized);
  init();
  EXPECT_EQ(type_of("a.pdf"), Pdf);
  dlclose(lib);
}

TEST(ScrivelFrame, ParserObjectsByType) {
  Init();
  RecordingLogger log;
  IFileParser* fp = CreateFileParserObj("/nonexistent-models", "/tmp", &log);
  ASSERT_NE(fp, nullptr);
  // Having a type is not the same as having a parser: "a.HTML" is SourceCode and "b.json" is Json,
  // yet both get null, just like "notes", which has no type at all. Callers have to check the
  // pointer.
  for (const char* path : {"a.HTML", "b.json", "c.xml", "d.log", "e.exe", "notes", ".pdf", "a."}) {
    EXPECT_EQ(fp->GetParserObject(path), nullptr) << path;
  }
  // Numbers without a parser, among them one far outside the listed types, must give null and not
  // index past a table.
  for (int t : {12, 20, 24, 0xFFFF}) EXPECT_EQ(fp->GetContentParser(static_cast<FileType>(t)), nullptr) << t;

  IContentParser* docx = fp->GetParserObject("A.DocX");
  ASSERT_NE(docx, nullptr);
  EXPECT_EQ(docx->GetFileType(), Docx);
  EXPECT_EQ(fp->GetParserObject("b.xlsx"), docx);  // one Office Open XML parser for all three
  // One Office 97-2003 parser per format.
  IContentParser* doc = fp->GetParserObject("f.doc");
  ASSERT_NE(doc, nullptr);
  EXPECT_NE(doc, fp->GetParserObject("f.xls"));
  EXPECT_NE(fp->GetParserObject("f.ppt"), fp->GetParserObject("f.xls"));
  // Lookup by type and lookup by path lead to the same object, and the upper-case extension
  // changes nothing.
  EXPECT_EQ(fp->GetContentParser(Ppt), fp->GetParserObject("F.PPT"));

  // Parsers are shared and not made per call: asking for a second PDF returns the first object,
  // now pointed at the new path. A caller therefore has to finish with one document before asking
  // for the next of the same kind.
  IContentParser* first = fp->GetParserObject("/x/one.pdf");
  IContentParser* second = fp->GetParserObject("/x/two.pdf");
  EXPECT_EQ(first, second);
  EXPECT_EQ(static_cast<ContentParser*>(second)->path(), "/x/two.pdf");
  EXPECT_EQ(fp->GetFileType("x.txt"), Text);

  // These four types share the one picture parser that also serves "p.png".
  for (int t : {8, 9, 10, 11}) EXPECT_EQ(fp->GetContentParser(static_cast<FileType>(t)), fp->GetParserObject("p.png"));
  ReleaseFileParserObj(fp);
  ReleaseFileParserObj(nullptr);
}

TEST(ScrivelFrame, OnlyRegularFilesAreRead) {
  // A FIFO, a socket or a device named like a document would block Parse
  // for ever, or read without end; each is refused at once.
  Init();
  TempDir dir;
  RecordingLogger log;
  IFileParser* fp = CreateFileParserObj("/nonexistent-models", "/tmp", &log);
  ASSERT_NE(fp, nullptr);
  std::vector<std::string> paths;
  // One FIFO per extension, so that the check is proved for each format's own way of opening a
  // file. Nothing ever writes to these FIFOs, so a plain blocking open for reading would wait
  // without end.
  for (const char* name : {"x.txt", "x.pdf", "x.docx", "x.pptx", "x.xlsx", "x.doc", "x.xls", "x.ppt", "x.zip", "x.7z"}) {
    paths.push_back(dir.File(name));
    ASSERT_EQ(mkfifo(paths.back().c_str(), 0600), 0);
  }
  // The name is a link to a device that yields zeros without end, so the kind has to be taken from
  // the link's target and not from the link.
  paths.push_back(dir.File("zero.txt"));
  ASSERT_EQ(symlink("/dev/zero", paths.back().c_str()), 0);
  paths.push_back(dir.File("sock.pdf"));
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", paths.back().c_str());
  // Binding is what creates the socket's file at that path; nothing needs to listen on it.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  alarm(30);  // a regression hangs here: fail instead of waiting on the test timeout
  for (const auto& path : paths) {
    IContentParser* parser = fp->GetParserObject(path.c_str());
    ASSERT_NE(parser, nullptr) << path;
    EXPECT_FALSE(parser->Parse(false)) << path;
    EXPECT_FALSE(parser->Status()) << path;
    // Close is called after a failed Parse too, and the parser must accept that.
    parser->Close();
  }
  // Cancels the pending alarm, which would otherwise end the whole test process during some later
  // test.
  alarm(0);
  close(sock);
  // A socket cannot even be opened; the others are refused by kind.
  for (const auto& path : paths) {
    bool said = false;
    for (const auto& line : log.lines) {
      // Two shapes of message are accepted: "path, error: ..." when the open itself fails, and
      // "path: ..." when the file is refused by kind.
      said |= line.text.find(path + ", error: ") != std::string::npos || line.text.find(path + ": ") != std::string::npos;
    }
    EXPECT_TRUE(said) << path;
  }
  size_t refusals = 0;
  for (const auto& line : log.lines) refusals += line.text.find("not a regular file") != std::string::npos;
  // There are 12 paths, ten FIFOs, the device link and the socket, so 11 refusals are expected.
  // The exact count also shows that a refusal is logged once per file.
  EXPECT_EQ(refusals, paths.size() - 1);
  ReleaseFileParserObj(fp);
}

TEST(ScrivelFrame, TextOfOneDocumentIsCutAtTheLimit) {
  Init();
  TempDir dir;
  RecordingLogger log;
  IFileParser* fp = CreateFileParserObj("/nonexistent-models", "/tmp", &log);
  ASSERT_NE(fp, nullptr);
  // Three MiB of two-byte characters: the cut at one MiB must not split one.
  std::string path = dir.File("big.txt");
  std::string text;
  for (int i = 0; i < (3 << 20) / 2; ++i) text += "\xc3\xa9";
  text += "x";  // odd length: the limit falls inside a character
  WriteFile(path, text);
  // Set after the parser set was created, so the limit must be read later than CreateFileParserObj
  // for this test to pass.
  setenv("SCRIVEL_TEXT_LIMIT_MB", "1", 1);
  struct Case {
    std::string path;  // what the parser reads
    bool by_descriptor;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The second path names an open descriptor and has no extension to go by, which is why the type
  // is passed in. The descriptor has to stay open until the loop is over.
  for (const Case& c : {Case{path, false}, Case{"/proc/self/fd/" + std::to_string(fd), true}}) {
    SCOPED_TRACE(c.path);
    IContentParser* cp = GetParserObjectOfType(fp, c.path.c_str(), Text);
    ASSERT_NE(cp, nullptr);
    std::string got;
    ASSERT_TRUE(cp->Parse(false));
    while (cp->Status()) {
      // GetText may return null while Status is still true; that means no text this time, not the
      // end of the document.
      if (const char* chunk = cp->GetText()) got += chunk;
    }
    cp->Close();
    EXPECT_LE(got.size(), size_t{1} << 20);
    // Together with the line before and the one after, this leaves two possible lengths: above
    // 1048572, at most 1048576 and even, so 1048574 or 1048576.
    EXPECT_GT(got.size(), (size_t{1} << 20) - 4);
    EXPECT_EQ(got.size() % 2, 0u);  // whole characters only
    EXPECT_EQ(got, text.substr(0, got.size()));
    // The notice gives the length actually handed out and the path as the caller wrote it, so the
    // descriptor case is logged under its /proc name.
    EXPECT_TRUE(log.Has("notice", "document text cut at " + std::to_string(got.size()) + " bytes: " + c.path));
  }
  ::close(fd);
  unsetenv("SCRIVEL_TEXT_LIMIT_MB");
  // Here the caller's type decides: the path ends in .txt, but Unrecognized still gives no parser.
  // A null parser set gives null as well.
  EXPECT_EQ(GetParserObjectOfType(fp, path.c_str(), Unrecognized), nullptr);
  EXPECT_EQ(GetParserObjectOfType(nullptr, path.c_str(), Text), nullptr);
  ReleaseFileParserObj(fp);
}

// A reader that loses text says so in the log; the caller learns it from
// IsTextComplete, with the text read so far handed out all the same.
TEST(ScrivelFrame, ACallerLearnsWhenTextIsIncomplete) {
  Init();
  TempDir dir;
  RecordingLogger log;
  IFileParser* fp = CreateFileParserObj("/nonexistent-models", "/tmp", &log);
  ASSERT_NE(fp, nullptr);
  WriteFile(dir.File("small.txt"), "small text\n");
  // A page of 20,000 characters over a memory bound of 1 MiB (some 8,000).
  std::vector<std::string> lines(200, std::string(100, 'm'));
  // The first page is small enough to be read and the second is not, so the text of the first must
  // survive the failure of the second.
  WriteFile(dir.File("cut.pdf"), BuildPdf({{TextContent({"kept page"})}, {TextContent(lines, 2)}}));
  WriteFile(dir.File("long.txt"), std::string(3 << 20, 'l'));
  setenv("SCRIVEL_PDF_MEMORY_MB", "1", 1);
  setenv("SCRIVEL_TEXT_LIMIT_MB", "1", 1);
  const struct {
    const char* name;
    FileType type;
    bool complete;
    const char* kept;
  } cases[] = {{"small.txt", Text, true, "small text"},
               {"cut.pdf", Pdf, false, "kept page"},
               {"small.txt", Text, true, "small text"},  // each document counts on its own
               {"long.txt", Text, false, "llll"}};
  for (const auto& c : cases) {
    IContentParser* cp = GetParserObjectOfType(fp, dir.File(c.name).c_str(), c.type);
    ASSERT_NE(cp, nullptr);
    std::string got;
    // Parse succeeds for the incomplete documents too. Loss of text is not a failure to parse, so
    // a caller who looks at the return value alone would miss it.
    ASSERT_TRUE(cp->Parse(false)) << c.name;
    while (cp->Status()) {
      if (const char* chunk = cp->GetText()) got += chunk;
    }
    // Asked after the last chunk and before Close, when all the reading that could lose text has
    // been done.
    EXPECT_EQ(IsTextComplete(cp), c.complete) << c.name;
    EXPECT_NE(got.find(c.kept), std::string::npos) << c.name;
    cp->Close();
  }
  unsetenv("SCRIVEL_PDF_MEMORY_MB");
  unsetenv("SCRIVEL_TEXT_LIMIT_MB");
  // Without a parser there is nothing that could have lost text, so null counts as complete.
  EXPECT_TRUE(IsTextComplete(nullptr));
  ReleaseFileParserObj(fp);
}

// A parser that runs out of memory: after one chunk every call throws.
class ThrowingParser : public ContentParser {
 public:
  bool Parse(bool) override {
    if (throw_in_parse) throw std::bad_alloc();
    // Starts the count afresh, so the first GetText after a successful Parse gives text again.
    given = 0;
    return true;
  }
  const char* GetText() override {
    // The first call sees 0 and returns the chunk; the second sees 1 and throws.
    if (given++ > 0) throw std::bad_alloc();
    return "first chunk\n";
  }
  // Stays true even after GetText has thrown, so a reading loop ends only if the wrapper itself
  // reports the end.
  bool Status() override { return true; }
  void Close() override { throw std::runtime_error("close failed"); }
  bool throw_in_parse = false;
  int given = 0;
};

TEST(ScrivelFrame, NoExceptionLeavesTheLibrary) {
  RecordingLogger log;
  CountingLogger counting(&log);
  ThrowingParser inner;
  CappedContentParser outer(&counting);
  // The wrapper is given a plain pointer to inner. Since inner is declared first, it is destroyed
  // after the wrapper.
  outer.Reset(&inner, kDefaultTextLimit);
  ASSERT_TRUE(outer.Parse(false));
  std::vector<std::string> got;
  // The guard ends the loop after ten rounds should the wrapper keep reporting more text, so a
  // failure shows up as a wrong result and not as a hang.
  for (int guard = 0; outer.Status() && guard < 10; ++guard) {
    if (const char* chunk = outer.GetText()) got.emplace_back(chunk);
  }
  EXPECT_EQ(got, std::vector<std::string>{"first chunk\n"});  // the text before the failure is kept
  EXPECT_FALSE(outer.Status());
  // The text ended because of an exception, so it must not pass for a whole document.
  EXPECT_FALSE(outer.complete());
  // The inner Close throws a std::runtime_error here; the wrapper has to catch it and log it, or
  // the test would end on this line.
  outer.Close();
  inner.throw_in_parse = true;
  EXPECT_FALSE(outer.Parse(false));
  EXPECT_TRUE(log.Has("err", "failed to read the document: std::bad_alloc"));
  EXPECT_TRUE(log.Has("err", "failed to close the document: close failed"));
  EXPECT_TRUE(log.Has("err", "failed to parse the document: std::bad_alloc"));
}

TEST(ScrivelFrame, MessagesGoToTheCallersLogger) {
  Init();
  // The unique_ptr keeps ownership and deletes the logger at the end of the test. If the release
  // deleted it as well, the read of its lines below would touch freed memory.
  auto log = std::make_unique<RecordingLogger>();
  IFileParser* fp = CreateFileParserObj(".", "/tmp", log.get());
  IContentParser* cp = fp->GetParserObject("/nonexistent/file.txt");
  ASSERT_NE(cp, nullptr);
  EXPECT_FALSE(cp->Parse(true));
  cp->Close();
  ReleaseFileParserObj(fp);
  // Still alive after the release: the parser object did not own it.
  EXPECT_TRUE(log->Has("info", "failed to open text file /nonexistent/file.txt, error: No such file or directory"));
}

TEST(ScrivelFrame, StdLoggerWritesPrefixedLines) {
  ::testing::internal::CaptureStderr();
  StdLogger log;
  log.Fault("f");
  log.Err("e");
  log.Notice("n");
  log.Info("i");
  log.Debug("d");
  log.Info(nullptr);
  // The match is to the letter: Fault and Notice share a prefix, Err puts no space after its
  // colon, and neither Debug nor the null message adds a line.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warnning: f\nerror:e\nwarnning: n\ninfo: i\n");
  EXPECT_STREQ(util::format("%s-%d", "x", 7).get(), "x-7");
}

TEST(ScrivelFrame, WithoutALoggerMessagesGoToStandardError) {
  Init();
  ::testing::internal::CaptureStderr();
  IFileParser* fp = CreateFileParserObj(".", "/tmp", nullptr);
  IContentParser* cp = fp->GetParserObject("/nonexistent/file.txt");
  EXPECT_FALSE(cp->Parse(true));
  cp->Close();
  ReleaseFileParserObj(fp);
  // Looks for a part of the output, so other messages on standard error do no harm.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("info: failed to open text file"), std::string::npos);
}

TEST(ScrivelFrame, CreateNeedsBothFolders) {
  EXPECT_EQ(CreateFileParserObj(nullptr, "/tmp", nullptr), nullptr);
  EXPECT_EQ(CreateFileParserObj(".", nullptr, nullptr), nullptr);
}

TEST(ScrivelFrame, SharedLibraryExportsOnlyItsInterface) {
  if (!HaveTool("nm")) GTEST_SKIP() << "nm is missing";
  // Each line of nm's output holds address, kind and name; awk keeps the name.
  std::string out = Shell(std::string("nm -D --defined-only ") + SCRIVEL_SHARED_LIB + " | awk '{print $3}'");
  std::set<std::string> got;
  for (auto& w : Words(out)) got.insert(w);
  std::set<std::string> want = {
      "Init", "Exit", "CreateFileParserObj", "ReleaseFileParserObj", "GetDocumentFileType", "GetParserObjectOfType",
      "IsTextComplete", "Simhash_Create",
      "Simhash_Hash", "Simhash_Close", "ZIP_OpenFile", "ZIP_CloseFile", "ZIP_GetItemCount", "ZIP_GetItemFileName",
      "ZIP_GetItemProp", "ZIP_Extract", "GeneralOCR_CreateHandle", "GeneralOCR_LoadModel",
      "GeneralOCR_LoadModelFromBuff", "GeneralOCR_LoadQuessa", "GeneralOCR_SetParamF", "GeneralOCR_SetParamS",
      "GeneralOCR_DO", "GeneralOCR_ReleaseHandle", "GeneralOCR_DbgPretty", "zlibVersion", "deflateInit_", "deflateInit2_", "deflate", "deflateEnd",
      "deflateReset", "deflateBound", "deflateSetDictionary", "deflateParams", "inflateInit_", "inflateInit2_",
      "inflate", "inflateEnd", "inflateReset", "inflateSetDictionary", "compress", "compress2", "compressBound",
      "uncompress", "crc32", "adler32", "zError"};
  // Sets are compared both ways, so a missing symbol fails the test just like an extra one. A
  // change to the exported interface has to be entered in the list above.
  EXPECT_EQ(got, want);
}

TEST(ScrivelFrame, SharedLibraryServesZlibAndDocuments) {
  void* lib = dlopen(SCRIVEL_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto* zcompress = reinterpret_cast<decltype(&::compress)>(dlsym(lib, "compress"));
  auto* zuncompress = reinterpret_cast<decltype(&::uncompress)>(dlsym(lib, "uncompress"));
  ASSERT_TRUE(zcompress && zuncompress);
  std::string text(10000, 'q');
  // In and out value: the room in the buffer before the call, the packed length after it. Ten
  // thousand equal bytes pack into far less than 1024.
  uLongf packed_size = 1024;
  std::string packed(packed_size, '\0');
  ASSERT_EQ(zcompress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                      reinterpret_cast<const Bytef*>(text.data()), text.size()),
            Z_OK);
  uLongf back_size = text.size();
  std::string back(back_size, '\0');
  ASSERT_EQ(zuncompress(reinterpret_cast<Bytef*>(back.data()), &back_size,
                        reinterpret_cast<const Bytef*>(packed.data()), packed_size),
            Z_OK);
  EXPECT_EQ(back, text);
  // The two function pointers are dead from here on, so this has to follow the last call through
  // them.
  dlclose(lib);

  // scrivel-cat drives the same library over a real document.
  std::string out = Shell(std::string(SCRIVEL_CAT) + " " + SCRIVEL_FIXTURES + "/sample.docx 2>/dev/null");
  EXPECT_NE(out.find("The quick brown fox"), std::string::npos);
}

}  // namespace
}  // namespace scrivel

namespace scrivel {
namespace {

using namespace testing;

TEST(PictureParser, LinesComeLastFirstAndOnlyWhileTheyLast) {
  TempDir dir;
  WriteFile(dir.File("p.png"), "PNG");
  WriteFile(dir.File("bad.png"), "!not a picture");
  RecordingLogger log;
  COcrContentParser picture(".", &log, std::make_unique<FakeRecognizer>(std::vector<std::string>{"l0", "l1", "l2"}));

  // The path set here outlives Close: the Parse calls below read the same picture without another
  // SetFile.
  picture.SetFile(dir.File("p.png"), Png);
  ASSERT_TRUE(picture.Parse(false));  // no recognition without the flag
  EXPECT_FALSE(picture.Status());
  EXPECT_EQ(picture.GetText(), nullptr);
  picture.Close();

  ASSERT_TRUE(picture.Parse(true));
  // Lines are taken from the end of the recognised list, and each gets a line break: l0, l1, l2
  // come out as l2, l1, l0.
  EXPECT_EQ(ReadAll(&picture).texts, (std::vector<std::string>{"l2\n", "l1\n", "l0\n"}));
  picture.Close();

  // A hand-off after a Parse without the flag still yields every line; bytes
  // that are not a picture drop what an earlier picture left.
  ASSERT_TRUE(picture.Parse(false));
  ASSERT_TRUE(picture.ParserFromBuf(reinterpret_cast<const uint8_t*>("BM"), 2));
  // Takes one line and leaves two waiting, so the refused bytes that follow have something to
  // drop.
  EXPECT_STREQ(picture.GetText(), "l2\n");
  EXPECT_FALSE(picture.ParserFromBuf(reinterpret_cast<const uint8_t*>("!x"), 2));
  EXPECT_FALSE(picture.Status());
  picture.Close();

  picture.SetFile(dir.File("bad.png"), Png);
  EXPECT_FALSE(picture.Parse(true));
  picture.Close();
  picture.SetFile(dir.File("missing.png"), Png);
  EXPECT_FALSE(picture.Parse(true));
  EXPECT_TRUE(log.Has("info", "failed to open file " + dir.File("missing.png") + ", error: No such file or directory"));
  picture.Close();
}

TEST(PictureParser, WithoutARecogniserNothingIsRead) {
  RecordingLogger log;
  COcrContentParser picture(".", &log);
  // The file exists, so the failure below comes from the absent recogniser and not from opening
  // the file.
  picture.SetFile(SCRIVEL_FIXTURES "/sample.pdf", Png);
  EXPECT_FALSE(picture.Parse(true));
  EXPECT_TRUE(picture.Parse(false));
  EXPECT_FALSE(picture.ParserFromBuf(reinterpret_cast<const uint8_t*>("BM"), 2));
  EXPECT_FALSE(picture.CanRecognize());
  picture.Close();
}

}  // namespace
}  // namespace scrivel
