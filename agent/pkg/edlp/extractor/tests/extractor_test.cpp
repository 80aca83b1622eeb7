// Types and text of real files made in a temporary folder: by extension and
// by content, size limits on sparse files, the text test's threshold, and
// the refusals of the one-descriptor opening.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <magic.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "qv/agent/edlp/extractor/extractor.h"
#include "qv/clock.h"
#include "qv/testkit/temp_dir.h"

namespace ex = qv::agent::edlp::extractor;
namespace pb = quorvane::ostralune::cfg::v2;
using qv::testkit::TempDir;

namespace {

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the caller opens it. A plain literal passed as data ends at its first zero byte, which is why
// callers with zero bytes build a string with a count.
void Write(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A failed ASSERT leaves only this helper: the test is marked as failed but runs on.
void Sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// A document parser that answers "parsed <path>" and records its calls.
struct FakeParser {
  std::mutex mu;
  std::vector<std::string> calls;
  std::function<void(const std::string&)> during;  // runs inside the parse
  // The function captures this, so the FakeParser must outlive the extractor that holds it, and a
  // hook assigned to during later is seen by functions handed out earlier.
  ex::ParseText fn() {
    return [this](const qv::Context&, std::chrono::system_clock::time_point, const std::string& path)
               -> qv::Result<std::string> {
      {
        std::lock_guard<std::mutex> l(mu);
        calls.push_back(path);
      }
      // Runs after the lock is released and before the answer, which places a file swap between
      // the extractor's open and its check of the name.
      if (during) during(path);
      return "parsed " + path;
    };
  }
};

// The descriptor is closed on return; the Content has strings of its own and does not depend on
// it.
ex::Content Extract(const ex::Extractor& e, const std::string& path) {
  auto f = ex::ExaminedFile::Open(path);
  EXPECT_TRUE(f.ok()) << f.error().Text();
  if (!f.ok()) return {};
  return e.ExtractFileContent(qv::Context::Background(), &*f);
}

// A docx-like zip whose parts come in the given order (stored, no data
// descriptors), written by Python's zipfile so the headers are genuine.
void OfficeZip(const std::string& path, const std::vector<std::string>& parts) {
  // The names are put between single quotes as they are, so they must not contain quotes
  // themselves. Python accepts the trailing comma.
  std::string list;
  for (const auto& p : parts) list += "'" + p + "',";
  Sh("/usr/bin/python3 -c \"import zipfile; z=zipfile.ZipFile('" + path +
      "','w'); [z.writestr(n, 'x') for n in [" + list + "]]; z.close()\"");
}

}  // namespace

// The wanted values also pin two less obvious results: a name that is nothing but ".docx" counts
// as docx, and of "archive.tar.gz" only the last suffix is used.
TEST(EdlpFileType, ExtensionsAreCaseSensitiveAndTakenFromTheBaseName) {
  struct Case {
    const char* path;
    ex::FileType want;
  } cases[] = {
      {"/a/notes.txt", ex::types::kText},      {"/a/readme.md", ex::types::kText},
      {"/a/t.csv", ex::types::kText},          {"/a/notes.TXT", ex::types::kUnknown},
      {"/a/report.PDF", ex::types::kUnknown},  {"/a/archive.tar.gz", ex::types::kGzip},
      {"/data.old/readme", ex::types::kUnknown}, {"/a/x.jpeg", ex::types::kJpeg},
      {"/a/x.7z", ex::types::k7z},             {"/a/x.tgz", ex::types::kUnknown},
      {"/a/.docx", ex::types::kDocx},          {"/a/Makefile", ex::types::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(ex::DetectFileTypeByExt(c.path), c.want) << c.path;
  EXPECT_EQ(ex::Extension("/data.old/readme"), "");
  EXPECT_EQ(ex::Extension("Report.PDF"), ".PDF");
}

// Real files of every kind the content tests know, most without extension.
void MakeRealFiles(const std::string& d) {
  // Real archives from the system's tools, named without extensions.
  Write(d + "/payload.txt", std::string(3000, 'q'));
  Sh("cd " + d + " && zip -q z payload.txt && mv z.zip zipped");
  Sh("cd " + d + " && tar cf tarred payload.txt");
  Sh("cd " + d + " && gzip -c payload.txt > gzipped && xz -c payload.txt > xzed && bzip2 -c payload.txt > bzipped");
  Sh("cd " + d + " && 7z a -bd -bso0 s.7z payload.txt && mv s.7z sevenz");
  // Walks the whole search: the first name has 19 characters and one byte of data, so the second
  // header is at 30 + 19 + 1 = 50. Its name is no folder of a document, so the search resumes at
  // 50 + 30 + 11 = 91 and finds the third header at 92, whose "word/" gives docx.
  OfficeZip(d + "/wordish", {"[Content_Types].xml", "_rels/.rels", "word/document.xml"});
  // Here the very first entry decides, without a look at later headers.
  OfficeZip(d + "/sheet", {"xl/workbook.xml"});
  OfficeZip(d + "/deck", {"[Content_Types].xml", "ppt/presentation.xml"});
  // The first entry is not one of the package's own parts, so the later "word/" entry is not
  // looked for and the file stays a zip.
  OfficeZip(d + "/notoffice", {"readme.txt", "word/document.xml"});
  // The bytes of value 1 are valid characters but not texty ones, so the text test fails and the
  // PDF signature gets its turn.
  Write(d + "/pdfbin", std::string("%PDF-1.7\n\xe2\xe3\xcf\xd3\n", 15) + std::string(300, '\x01'));
  Write(d + "/ole", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'));
  Write(d + "/pic", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0'));
  Write(d + "/jpg", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(100, '\0'));
  // The seventh byte, which the signature test wants as 0 or 1, is a zero, hence the explicit
  // length.
  Write(d + "/rar4", std::string("Rar!\x1a\x07\x00", 7) + std::string(50, '\0'));
  Write(d + "/anim.gif", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13) + std::string(40, '\0'));
  // A PDF whose first bytes pass the text test is text: that test comes first.
  Write(d + "/textpdf", "%PDF-1.4\n" + std::string(400, 'a'));
  Write(d + "/empty", "");
  Write(d + "/empty.txt", "");
}

TEST(EdlpFileType, RealFilesByContentAndByExtension) {
  TempDir tmp("qv-extract");
  const std::string d = tmp.path();
  MakeRealFiles(d);
  // Without a parser, which is enough because this test asks for types only.
  ex::Extractor e({});
  struct Case {
    const char* name;
    ex::FileType want;
  } cases[] = {
      {"zipped", ex::types::kZip},    {"tarred", ex::types::kTar},     {"gzipped", ex::types::kGzip},
      {"xzed", ex::types::kXz},       {"bzipped", ex::types::kBzip2},  {"sevenz", ex::types::k7z},
      {"wordish", ex::types::kDocx},  {"sheet", ex::types::kXlsx},     {"deck", ex::types::kPptx},
      {"notoffice", ex::types::kZip}, {"pdfbin", ex::types::kPdf},     {"ole", ex::types::kDoc},
      {"pic", ex::types::kPng},       {"jpg", ex::types::kJpeg},       {"rar4", ex::types::kRar},
      {"anim.gif", ex::types::kGif},  {"textpdf", ex::types::kText},   {"payload.txt", ex::types::kText},
      {"empty.txt", ex::types::kText},
  };
  for (const auto& c : cases) {
    // Names with a listed extension, such as "empty.txt", are decided without a read, so being
    // empty does not matter there.
    auto got = e.DetectFileType(d + "/" + c.name);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name << " gave " << got->Extension;
  }
  EXPECT_FALSE(e.DetectFileType(d + "/empty").ok()) << "an empty file without extension has no content to test";
}

TEST(EdlpFileType, TextThreshold) {
  // The heads are passed at their own length, and IsText pads them to 262 bytes. For the
  // ideographs that makes 88 characters, of which more than 61 must qualify. All 87 do at U+4E01,
  // while U+4E00 and U+9FA5 lie just outside the range and score none.
  auto text = [](const std::string& s) {
    return ex::IsText(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  struct Case {
    std::string head;
    bool want;
  } cases[] = {
      {std::string(200, 'x'), true},   // 200 > 183 of 262 (the zero padding counts)
      {std::string(184, 'x'), true},
      {std::string(183, 'x'), false},
      {std::string(150, 'x'), false},
      // 262 bytes, 79 of them spaces: 183 texty is not more than 183.
      {std::string(183, 'x') + std::string(79, ' '), false},
      {std::string(184, 'x') + std::string(78, ' '), true},
      {std::string(184, '\t'), true},  // control white space counts
      // 3-byte ideographs: 87 of them are 87 characters out of 87 + 1 padding.
      {[] { std::string s; for (int i = 0; i < 87; ++i) s += "\xe4\xb8\x81"; return s; }(), true},   // U+4E01
      {[] { std::string s; for (int i = 0; i < 87; ++i) s += "\xe4\xb8\x80"; return s; }(), false},  // U+4E00
      {[] { std::string s; for (int i = 0; i < 87; ++i) s += "\xe9\xbe\xa5"; return s; }(), false},  // U+9FA5
      {std::string(262, '\xff'), false},  // invalid bytes are one character each
      {std::string(262, '\0'), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(text(cases[i].head), cases[i].want) << "case " << i;
}

TEST(EdlpExtract, ContentTypesMimeAndTextSources) {
  TempDir tmp("qv-extract");
  const std::string d = tmp.path();
  FakeParser parser;
  ex::Extractor e({.parse_text = parser.fn()});
  // The extension wins over the content, and the text comes back unchanged, control bytes
  // included.
  Write(d + "/a.md", "\x01\x02 binary but named markdown");
  Write(d + "/r.pdf", "%PDF-1.4 whatever");
  // The upper-case extension is not in the table, so the type has to come from the content; the
  // bytes of value 2 keep the text test from accepting it.
  Write(d + "/report.PDF", std::string("%PDF-1.7\n", 9) + std::string(300, '\x02'));
  Write(d + "/anim.gif", std::string("GIF89a", 6) + std::string(300, '\x01'));
  // The literal is split so that the 7 is not read as part of the hex escape. The type is a
  // supported archive, so the parser is asked even though the MIME type stays generic.
  Write(d + "/x", std::string("\xFD" "7zXZ\x00", 6) + std::string(300, '\x03'));
  // No signature fits and 0x05 lies below the control white space, so neither content test accepts
  // the file.
  Write(d + "/none.bin", std::string(300, '\x05'));

  struct Case {
    const char* name;
    pb::DlpBuiltInFileType type;
    std::string mime;
    std::string text;
  } cases[] = {
      {"a.md", pb::DLP_FILETYPE_TEXT, "text/plain; charset=UTF-8", "\x01\x02 binary but named markdown"},
      {"r.pdf", pb::DLP_FILETYPE_PDF, "application/pdf", "parsed " + d + "/r.pdf"},
      {"report.PDF", pb::DLP_FILETYPE_PDF, "application/pdf", "parsed " + d + "/report.PDF"},
      {"anim.gif", pb::DLP_FILETYPE_UNKNOWN, "application/octet-stream", ""},
      {"x", pb::DLP_FILETYPE_ARCHIVE, "application/octet-stream", "parsed " + d + "/x"},
      {"none.bin", pb::DLP_FILETYPE_UNKNOWN, "application/octet-stream", ""},
  };
  for (const auto& c : cases) {
    ex::Content got = Extract(e, d + "/" + c.name);
    EXPECT_EQ(got.file_type, c.type) << c.name;
    EXPECT_EQ(got.mime, c.mime) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
  }
  // Text files never go to the parser; unsupported types neither.
  EXPECT_EQ(parser.calls.size(), 3u);
}

// The type is stored before the parser is called, so only the text is lost when the parser fails.
// The content is no real document, which does not matter as the extension decides.
TEST(EdlpExtract, ParserFailureKeepsTheType) {
  TempDir tmp("qv-extract");
  Write(tmp.File("w.docx"), "PK\x03\x04 not really");
  ex::Extractor e({.parse_text = [](const qv::Context&, auto, const std::string&) -> qv::Result<std::string> {
    return qv::Error("failed to prepare grpc client for quorvane-shield server");
  }});
  ex::Content got = Extract(e, tmp.File("w.docx"));
  EXPECT_EQ(got.file_type, pb::DLP_FILETYPE_OFFICE_DOC);
  EXPECT_EQ(got.mime, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(got.text, "");
}

// Relies on the default limit of 100 MiB, so QUORVANE_DLP_MAX_FILE_SIZE must not be set to another
// value where this runs.
TEST(EdlpExtract, SizeLimitOnSparseFiles) {
  TempDir tmp("qv-extract");
  FakeParser parser;
  ex::Extractor e({.parse_text = parser.fn()});
  const std::string at_limit = tmp.File("at.txt"), over = tmp.File("over.txt"), over_pdf = tmp.File("over.pdf");
  // The comma expression writes the file first, because truncate needs an existing one. Growing it
  // leaves a hole that reads as zeros, so the test needs little disk space.
  ASSERT_EQ(::truncate((Write(at_limit, "A"), at_limit).c_str(), 104857600), 0);
  ASSERT_EQ(::truncate((Write(over, "A"), over).c_str(), 104857601), 0);
  ASSERT_EQ(::truncate((Write(over_pdf, "%PDF"), over_pdf).c_str(), 104857601), 0);

  ex::Content big = Extract(e, at_limit);
  EXPECT_EQ(big.file_type, pb::DLP_FILETYPE_TEXT);
  // The limit itself is still allowed, and the hole counts as content.
  EXPECT_EQ(big.text.size(), 104857600u);
  // One byte more and neither the direct read nor the parser is reached; even the type known from
  // the extension is withheld.
  for (const auto& p : {over, over_pdf}) {
    ex::Content got = Extract(e, p);
    EXPECT_EQ(got.file_type, pb::DLP_FILETYPE_UNKNOWN) << p;
    EXPECT_EQ(got.mime, "application/octet-stream");
    EXPECT_TRUE(got.text.empty());
  }
  EXPECT_TRUE(parser.calls.empty());
  // No status at all reads like an over-size file.
  EXPECT_EQ(e.ExtractFileContent(qv::Context::Background(), nullptr).file_type, pb::DLP_FILETYPE_UNKNOWN);
}

TEST(EdlpExaminedFile, RefusesLinksParentsAndNonRegularFiles) {
  TempDir tmp("qv-extract");
  Write(tmp.File("real.txt"), "secret");
  ASSERT_EQ(::symlink(tmp.File("real.txt").c_str(), tmp.File("link.txt").c_str()), 0);
  // Nobody ever opens the other end of this FIFO, so an open that blocked would hang the test
  // here.
  ASSERT_EQ(::mkfifo(tmp.File("fifo.txt").c_str(), 0600), 0);
  ::mkdir(tmp.File("sub").c_str(), 0700);
  Write(tmp.File("sub/inner.txt"), "inner");
  // A folder of the path that is a link, not only the last component.
  ASSERT_EQ(::symlink(tmp.File("sub").c_str(), tmp.File("linked").c_str()), 0);
  struct Case {
    std::string path;
  } cases[] = {{tmp.File("link.txt")}, {tmp.File("fifo.txt")}, {tmp.File("sub")},
               {tmp.File("sub") + "/../real.txt"}, {tmp.File("missing.txt")}, {""},
               {tmp.File("linked/inner.txt")}};
  for (const auto& c : cases) EXPECT_FALSE(ex::ExaminedFile::Open(c.path).ok()) << c.path;
  // The parent component is refused on the text of the path, before any lookup, so "x" need not
  // exist.
  EXPECT_TRUE(ex::ExaminedFile::Open(tmp.File("sub") + "/./../sub/x").error().Is(ex::ErrParentComponent()));
  EXPECT_TRUE(ex::ExaminedFile::Open(tmp.File("fifo.txt")).error().Is(ex::ErrNotRegular()));
  auto ok = ex::ExaminedFile::Open(tmp.File("real.txt"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok->Md5(), "5eb65d433a752f20d1da4eb86c784c8a");  // md5("secret")
  struct stat st {};
  // An independent status by name supplies the numbers that IsFile is compared with.
  ASSERT_EQ(::stat(tmp.File("real.txt").c_str(), &st), 0);
  EXPECT_TRUE(ok->IsFile(st.st_dev, st.st_ino));
  EXPECT_TRUE(ok->IsFile(st.st_dev & 0xffffffffu, st.st_ino));  // as a 32-bit attribute token carries it
  EXPECT_FALSE(ok->IsFile(st.st_dev, st.st_ino + 1));
  // The added 1 changes the low 32 bits as well, and the number is too large for the short form,
  // so neither comparison can match.
  EXPECT_FALSE(ok->IsFile(st.st_dev + (uint64_t{1} << 40) + 1, st.st_ino));
}

// After the swap the name and the descriptor stand for two different files, and each check below
// shows which of them a step used.
TEST(EdlpExaminedFile, OneDescriptorForTypeTextAndHash) {
  TempDir tmp("qv-extract");
  const std::string p = tmp.File("doc.txt");
  Write(p, "original words");
  auto f = ex::ExaminedFile::Open(p);
  ASSERT_TRUE(f.ok());
  // Swap another file in under the same name after the open.
  Write(tmp.File("other"), "swapped words");
  // Renaming replaces the name only; the first file stays readable through the descriptor that is
  // still open.
  ASSERT_EQ(::rename(tmp.File("other").c_str(), p.c_str()), 0);
  ex::Extractor e({});
  EXPECT_EQ(e.ExtractFileContent(qv::Context::Background(), &*f).text, "original words");
  Write(tmp.File("copy"), "original words");
  // Compared with the digest of a separate file of the same words, so a digest of the swapped file
  // would differ.
  EXPECT_EQ(*f->Md5(), *ex::ExaminedFile::Open(tmp.File("copy"))->Md5());
  EXPECT_FALSE(f->PathStillNamesIt());
}

TEST(EdlpExtract, ParsedTextOfAReplacedFileIsDropped) {
  TempDir tmp("qv-extract");
  const std::string p = tmp.File("plan.pdf");
  Write(p, "%PDF-1.4 first");
  FakeParser parser;
  // While the parser works, the name is pointed at another file.
  parser.during = [&](const std::string& path) {
    Write(tmp.File("evil"), "%PDF-1.4 other");
    // By the time the parser answers, the name leads to a new node, which PathStillNamesIt notices
    // when it opens the path again.
    ASSERT_EQ(::rename(tmp.File("evil").c_str(), path.c_str()), 0);
  };
  ex::Extractor e({.parse_text = parser.fn()});
  auto f = ex::ExaminedFile::Open(p);
  ASSERT_TRUE(f.ok());
  ex::Text t = e.FileTextExtractor(qv::Context::Background(), *f);
  EXPECT_TRUE(t.error.Is(ex::ErrFileReplaced()));
  EXPECT_TRUE(t.text.empty());
  // The type was settled before the parse, so it survives although the text is dropped.
  EXPECT_EQ(t.type, ex::types::kPdf);

  // The same with the folder swapped for a link to a folder holding a file
  // of that name: the name now leads through a link, which is no match.
  ::mkdir(tmp.File("d").c_str(), 0700);
  ::mkdir(tmp.File("other").c_str(), 0700);
  Write(tmp.File("d/plan.pdf"), "%PDF-1.4 mine");
  auto g = ex::ExaminedFile::Open(tmp.File("d/plan.pdf"));
  ASSERT_TRUE(g.ok());
  parser.during = [&](const std::string&) {
    // The very same file stays reachable under the old name, with its device and node number
    // unchanged. The refusal can therefore come only from walking the path without following
    // links.
    ASSERT_EQ(::rename(tmp.File("d/plan.pdf").c_str(), tmp.File("other/plan.pdf").c_str()), 0);
    ASSERT_EQ(::rename(tmp.File("d").c_str(), tmp.File("d.old").c_str()), 0);
    ASSERT_EQ(::symlink(tmp.File("other").c_str(), tmp.File("d").c_str()), 0);
  };
  t = e.FileTextExtractor(qv::Context::Background(), *g);
  EXPECT_TRUE(t.error.Is(ex::ErrFileReplaced()));
  EXPECT_TRUE(t.text.empty());
}

// A text file whose read fails half way (a bad sector, a file system that
// went away) hands back the bytes read before the failure, with the error.
TEST(EdlpExtract, TextFileFailingHalfWayKeepsWhatWasRead) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  TempDir tmp("qv-extract");
  const std::string mnt = tmp.File("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  pid_t server = ::fork();
  ASSERT_GE(server, 0);
  // The child must not return into the test: it either becomes the file system server or leaves
  // through _exit, which skips the exit handlers inherited from the parent.
  if (server == 0) {
    ::execl("/usr/bin/python3", "python3", HALF_FS, mnt.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Cleans up when an ASSERT leaves the test early, too. Being declared after tmp and before f, it
  // runs once the file is closed and before tmp is destroyed. The server is killed first, then the
  // mount is detached and the child reaped.
  struct Unmount {
    pid_t pid;
    std::string at;
    ~Unmount() {
      ::kill(pid, SIGKILL);
      ::umount2(at.c_str(), MNT_DETACH);
      ::waitpid(pid, nullptr, 0);
    }
  } unmount{server, mnt};
  bool mounted = false;
  // Up to 400 waits of 25 ms, about 10 seconds; the loop ends as soon as the file shows up.
  for (int i = 0; i < 400 && !mounted; i++) {  // safety net only
    mounted = std::filesystem::exists(mnt + "/half.txt");
    if (!mounted) ::usleep(25'000);
  }
  ASSERT_TRUE(mounted) << "the test file system did not come up";
  auto f = ex::ExaminedFile::Open(mnt + "/half.txt");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  ex::Text t = ex::Extractor({}).FileTextExtractor(qv::Context::Background(), *f);
  EXPECT_EQ(t.type, ex::types::kText);
  EXPECT_FALSE(t.error.ok());
  // 65536 is also the block size ReadAllInto asks for, so what an earlier read brought outlives
  // the failure of a later one.
  EXPECT_EQ(t.text, std::string(65536, 'w'));
}

// libmagic, an independent content detector, names the same MIME types for
// the real files where both know the format.
TEST(EdlpFileType, ContentTestsAgreeWithLibmagic) {
  TempDir tmp("qv-extract");
  MakeRealFiles(tmp.path());
  magic_t cookie = magic_open(MAGIC_MIME_TYPE);
  ASSERT_NE(cookie, nullptr);
  ASSERT_EQ(magic_load(cookie, nullptr), 0) << magic_error(cookie);
  ex::Extractor e({});
  // These names have no extension, so our answer comes from the content tests.
  for (const char* name : {"zipped", "tarred", "gzipped", "xzed", "bzipped", "sevenz", "wordish", "sheet", "pdfbin"}) {
    const std::string path = tmp.File(name);
    // The string belongs to the cookie and may be overwritten by its next call, so it is compared
    // within the same round.
    const char* theirs = magic_file(cookie, path.c_str());
    ASSERT_NE(theirs, nullptr) << name;
    auto ours = e.DetectFileType(path);
    ASSERT_TRUE(ours.ok()) << name;
    // An exact comparison: the MIME constants in types must be spelled as libmagic spells them.
    EXPECT_EQ(ours->MIME, std::string_view(theirs)) << name;
  }
  magic_close(cookie);
}

TEST(EdlpExtract, ParseDeadlineCountsFromTheGivenClock) {
  TempDir tmp("qv-extract");
  Write(tmp.File("r.pdf"), "%PDF-1.4");
  // A clock that stands still unless told to move, so the time read by the extractor and the one
  // read at the end agree.
  qv::ManualClock clock;
  std::chrono::system_clock::time_point seen;
  ex::Extractor e({.parse_text = [&](const qv::Context&, std::chrono::system_clock::time_point deadline,
                                     const std::string&) -> qv::Result<std::string> {
                     seen = deadline;
                     // An empty text without an error is a valid answer, and only the deadline
                     // matters here.
                     return std::string();
                   },
                   .clock = &clock});
  Extract(e, tmp.File("r.pdf"));
  // 300 seconds is the default of Options::parse_deadline; a change there has to be repeated here.
  EXPECT_EQ(seen, clock.Now() + std::chrono::seconds(300));
}
