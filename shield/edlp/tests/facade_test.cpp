/*
 * Exercises the document-text facade with real files: normal extraction, refusals by type, path or
 * identity, the text cap, incomplete text and a file system that stops answering. A test builds
 * its own facade with the limits it needs and must set the engine up before extraction works.
 * Results come back as a status code, a message and the text, and several tests check all three,
 * because a success can still carry a warning message. Repeated calls on one facade also show that
 * its parser went back to the pool in a usable state.
 */
#include "edlp/facade.h"

#include <gtest/gtest.h>
#include <scrivel/scrivel.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "qv/process/process.h"

#include "shield_testing/support.h"

namespace {

using shield_testing::TempDir;

class FacadeTest : public ::testing::Test {
 protected:
  // The library is initialised once for the suite, before any facade asks it for a parser object.
  static void SetUpTestSuite() { Init(); }
  edlp::EdlpCfg Cfg() {
    edlp::EdlpCfg cfg;
    // No test creates this folder, so the parser runs without OCR models.
    cfg.SetOcrModelDir((dir_ / "models").string());
    cfg.SetTmpArchiveDir(dir_.path());
    return cfg;
  }
  TempDir dir_;
};

TEST_F(FacadeTest, ExtractsALibreOfficeDocumentsWords) {
  edlp::EdlpFacade facade(Cfg());
  // The not-set-up check returns before the text is cleared, so the caller's string must survive.
  // After setup, a call clears it first.
  std::string text = "left alone";
  auto st = facade.ExtractTextFromFile(SCRIVEL_FIXTURES_DIR "/sample.docx", &text);
  EXPECT_EQ(st.code, 1);  // not set up yet
  EXPECT_EQ(text, "left alone");
  ASSERT_EQ(facade.SetupEdlpEngine().code, 0);
  // SetupEdlpEngine returns 0 even when no parser could be made; only this flag shows that it
  // worked.
  ASSERT_TRUE(facade.IsEngineInited());
  EXPECT_EQ(facade.SetupEdlpEngine().code, 0);  // set up before: kept
  st = facade.ExtractTextFromFile(SCRIVEL_FIXTURES_DIR "/sample.docx", &text);
  ASSERT_EQ(st.code, 0) << st.message;
  EXPECT_NE(text.find("The quick brown fox jumps over the lazy dog."), std::string::npos) << text;
  // Letters outside ASCII have to arrive as UTF-8.
  EXPECT_NE(text.find("Grüße aus München"), std::string::npos);
}

TEST_F(FacadeTest, UnknownTypeAndDamagedDocument) {
  edlp::EdlpFacade facade(Cfg());
  ASSERT_EQ(facade.SetupEdlpEngine().code, 0);
  // The type is taken from the name alone, so .exe is turned away with kNoParser before the file
  // is opened.
  shield_testing::WriteFile(dir_ / "tool.exe", "MZ");
  std::string text;
  auto st = facade.ExtractTextFromFile(dir_ / "tool.exe", &text);
  EXPECT_EQ(st.code, 2);
  EXPECT_EQ(st.message, "failed to extract text from indicated file");
  // The name promises a type that has a reader, so the call gets as far as parsing. Nothing is
  // appended to the cleared text, and a damaged document counts as a success with empty text.
  shield_testing::WriteFile(dir_ / "broken.docx", "PK not really");
  st = facade.ExtractTextFromFile(dir_ / "broken.docx", &text);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(facade.TeardownEdlpEngine().code, 0);
  EXPECT_FALSE(facade.IsEngineInited());
  // A second teardown finds the flag already off and changes nothing.
  EXPECT_EQ(facade.TeardownEdlpEngine().code, 0);
  EXPECT_EQ(facade.ExtractTextFromFile(SCRIVEL_FIXTURES_DIR "/sample.docx", &text).code, 1);
}

// A root-only document reached through a folder link, or a path that leads
// to another file than the caller opened, is never read.
TEST_F(FacadeTest, LinkedFoldersAndOtherFilesAreRefused) {
  edlp::EdlpFacade facade(Cfg());
  ASSERT_EQ(facade.SetupEdlpEngine().code, 0);
  std::filesystem::create_directories(dir_ / "secret");
  // Both folders hold the same document, so only the path and the file's identity can tell the two
  // apart.
  std::filesystem::copy_file(SCRIVEL_FIXTURES_DIR "/sample.docx", dir_ / "secret/f.docx");
  std::filesystem::create_directory_symlink(dir_ / "secret", dir_ / "dX");
  std::filesystem::create_directories(dir_ / "mine");
  std::filesystem::copy_file(SCRIVEL_FIXTURES_DIR "/sample.docx", dir_ / "mine/f.docx");
  struct stat mine {}, secret {};
  ASSERT_EQ(::stat((dir_ / "mine/f.docx").c_str(), &mine), 0);
  ASSERT_EQ(::stat((dir_ / "secret/f.docx").c_str(), &secret), 0);
  // The order is device, then inode. Both are 64-bit integers, so swapping them would compile and
  // then match no file as intended.
  const edlp::FileIdentity opened{static_cast<uint64_t>(mine.st_dev), static_cast<uint64_t>(mine.st_ino)};
  const edlp::FileIdentity root_file{static_cast<uint64_t>(secret.st_dev), static_cast<uint64_t>(secret.st_ino)};
  // The second case shows that a correct identity does not excuse a link: the open fails on the
  // link before identities are compared.
  struct Case {
    const char* name;
    std::filesystem::path path;
    const edlp::FileIdentity* expect;
    const char* message;
  } cases[] = {
      {"a folder of the path is a link", dir_ / "dX/f.docx", nullptr, "refused: the path holds a symbolic link"},
      {"the same with the right identity", dir_ / "dX/f.docx", &root_file, "refused: the path holds a symbolic link"},
      {"another file than the one opened", dir_ / "secret/f.docx", &opened, "refused: not the file the caller opened"},
  };
  for (const auto& c : cases) {
    std::string text = "untouched";
    auto st = facade.ExtractTextFromFile(c.path, &text, c.expect);
    EXPECT_EQ(st.code, edlp::kRefused) << c.name;
    EXPECT_EQ(st.message, c.message) << c.name;
    // The text is cleared before the file is opened, so "untouched" does not survive; what counts
    // is that none of the document's words came through.
    EXPECT_EQ(text.find("quick brown fox"), std::string::npos) << c.name;
  }
  std::string text;
  // The identity that was refused for the other file is accepted for its own, so the refusal above
  // came from the mismatch.
  ASSERT_EQ(facade.ExtractTextFromFile(dir_ / "mine/f.docx", &text, &opened).code, 0);
  EXPECT_NE(text.find("The quick brown fox"), std::string::npos);
}

TEST_F(FacadeTest, TextOfOneDocumentStopsAtTheLimit) {
  edlp::EdlpLimits limits;
  // 102,400 bytes is exactly 1,024 of the 100-byte lines below, out of a body of more than 3 MiB.
  // The text is plain ASCII, so the cut never has to step back to the start of a character and the
  // size equals the limit exactly.
  limits.text_limit = 100 * 1024;
  edlp::EdlpFacade facade(Cfg(), limits);
  ASSERT_EQ(facade.SetupEdlpEngine().code, 0);
  std::string line(99, 'w');
  std::string body;
  while (body.size() < 3 * 1024 * 1024) body += line + "\n";
  shield_testing::WriteFile(dir_ / "long.txt", body);
  std::string text;
  auto st = facade.ExtractTextFromFile(dir_ / "long.txt", &text);
  ASSERT_EQ(st.code, 0) << st.message;
  EXPECT_EQ(text.size(), limits.text_limit);
  EXPECT_EQ(text, body.substr(0, text.size()));
}

// A page the library cuts under its memory bound: the text of the others
// comes back, and the caller learns that a part is missing.
TEST_F(FacadeTest, TextThatCouldNotBeReadWholeIsSaidToBeIncomplete) {
  edlp::EdlpFacade facade(Cfg());
  ASSERT_EQ(facade.SetupEdlpEngine().code, 0);
  // 150 lines of 100 characters make 15,000 on one page, well past the bound set below. At 3
  // points a line they take 450 points and still fit on the page.
  std::string dense = "BT /F1 2 Tf 3 TL 40 760 Td\n";
  for (int i = 0; i < 150; ++i) dense += "(" + std::string(100, 'm') + ") Tj T*\n";
  dense += "ET";
  const std::string kept = "BT /F1 12 Tf 72 700 Td (kept words) Tj ET";
  // The stream lengths are computed from the contents, so either page can be edited freely. There
  // is no cross-reference table, so the reader has to find the objects by itself.
  std::string pdf = "%PDF-1.4\n1 0 obj <</Type /Catalog /Pages 2 0 R>> endobj\n"
                    "2 0 obj <</Type /Pages /Kids [3 0 R 4 0 R] /Count 2>> endobj\n"
                    "3 0 obj <</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R "
                    "/Resources <</Font <</F1 7 0 R>>>>>> endobj\n"
                    "4 0 obj <</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R "
                    "/Resources <</Font <</F1 7 0 R>>>>>> endobj\n"
                    "5 0 obj <</Length " + std::to_string(kept.size()) + ">> stream\n" + kept + "\nendstream endobj\n"
                    "6 0 obj <</Length " + std::to_string(dense.size()) + ">> stream\n" + dense + "\nendstream endobj\n"
                    "7 0 obj <</Type /Font /Subtype /Type1 /BaseFont /Helvetica>> endobj\n"
                    "trailer <</Root 1 0 R>>\n%%EOF\n";
  shield_testing::WriteFile(dir_ / "dense.pdf", pdf);
  shield_testing::WriteFile(dir_ / "plain.txt", "plain words\n");
  ::setenv("SCRIVEL_PDF_MEMORY_MB", "1", 1);  // some 8,000 characters a page
  // The bound is set after setup has already made the parser, and removed before the first
  // assertion, so a failure here cannot leave it on for later tests.
  std::string text;
  auto st = facade.ExtractTextFromFile(dir_ / "dense.pdf", &text);
  ::unsetenv("SCRIVEL_PDF_MEMORY_MB");
  ASSERT_EQ(st.code, 0) << st.message;
  EXPECT_EQ(st.message, edlp::kTextIncomplete);
  EXPECT_NE(text.find("kept words"), std::string::npos) << text;
  // The same pooled parser reads this file, so the incomplete mark and the text of the previous
  // document must not carry over.
  st = facade.ExtractTextFromFile(dir_ / "plain.txt", &text);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(st.message, "");
  EXPECT_EQ(text, "plain words\n");
}

// A document on a file system whose server stops answering: its copy is
// given up once it stands still, the only parser is free again for the next
// call, and a document the same server does answer is read.
TEST_F(FacadeTest, StalledFileSystemNeitherHangsNorHoldsTheParser) {
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
  const std::filesystem::path mnt = dir_ / "mnt";
  std::filesystem::create_directories(mnt);
  qv::process::Command c;
  c.program = "/usr/bin/python3";
  // The script's error output is kept visible, as it is the only clue when the mount fails.
  c.args = {STUCK_FS, mnt.string()};
  c.out = qv::process::Output::kDiscard;
  c.err = qv::process::Output::kInherit;
  auto server = qv::process::Start(c);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  // Killing the server ends every read still waiting on it; the mount goes
  // before the test folder is removed.
  struct Unmount {
    qv::process::Child& server;
    std::string at;
    // Runs on a failed assertion too, since that returns from the test. The facade is declared
    // later and so is destroyed first, while the server is still alive; its destructor must
    // therefore not wait for the stuck child. The detached unmount works even if the mount is
    // still busy.
    ~Unmount() {
      (void)server.Stop(SIGKILL, std::chrono::milliseconds(0));
      ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{*server, mnt.string()};
  bool mounted = false;
  // Waits up to 400 times 25 ms, about 10 seconds. It looks for a file inside the mount because
  // the folder itself exists before mounting.
  for (int i = 0; i < 400 && !mounted; i++) {
    mounted = std::filesystem::exists(mnt / "fine.txt");
    if (!mounted) ::usleep(25'000);
  }
  ASSERT_TRUE(mounted) << "the test file system did not come up";

  edlp::EdlpLimits limits;
  // With a single parser, one left held by the stalled read would make the next call wait and then
  // report busy.
  limits.parsers = 1;
  // The copy is checked about every 100 ms, so it is given up soon after 300 ms instead of the
  // default 10 seconds.
  limits.snapshot.stall = std::chrono::milliseconds(300);
  edlp::EdlpFacade facade(Cfg(), limits);
  ASSERT_EQ(facade.SetupEdlpEngine().code, 0);
  std::string text;
  auto st = facade.ExtractTextFromFile(mnt / "stuck.txt", &text);
  EXPECT_EQ(st.code, edlp::kRefused);
  EXPECT_EQ(st.message, "refused: the file system stopped answering");
  // This file goes through a memory copy as well. The child still stuck from the first call counts
  // as one against the default limit of 8, so a new copy may start.
  st = facade.ExtractTextFromFile(mnt / "fine.txt", &text);
  ASSERT_EQ(st.code, 0) << st.message;
  EXPECT_EQ(text, "plain words from a slow file system\n");
}

}  // namespace
