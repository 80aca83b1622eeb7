// Reading archives end to end: the archive reader and its ZIP_ exports, and
// the archive content parser behind the parser object, on archives made by
// the real tools and read through the real 7-Zip plug-in.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "archive/archive_content_parser.h"
#include "archive/archive_settings.h"
#include "archive_support.h"
#include "file_parser.h"
#include "qv/endian.h"

namespace scrivel {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Files left anywhere under a folder.
std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  // The iterator yields folders as well as files, so an empty private folder left behind also
  // counts as a leftover.
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

// A RAR 4 archive with one member packed by a method this plug-in cannot
// unpack (its RAR decoder is not shipped).
std::string RarWithPackedMember(const std::string& name, const std::string& packed) {
  // RAR 4 headers carry the low 16 bits of a CRC-32 taken over the header without the checksum
  // field itself.
  auto crc16 = [](const std::string& block) {
    uint32_t c = crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
    std::string s(2, '\0');
    qv::StoreLE16(s.data(), static_cast<uint16_t>(c));
    return s;
  };
  // Only widths 2 and 4 store the value; another width would give zero bytes.
  auto le = [](uint32_t v, int bytes) {
    std::string s(static_cast<size_t>(bytes), '\0');
    if (bytes == 2) qv::StoreLE16(s.data(), static_cast<uint16_t>(v));
    if (bytes == 4) qv::StoreLE32(s.data(), v);
    return s;
  };
  // The size field counts the two checksum bytes put in front later: 2 + 1 + 2 + 2 + 2 + 4 = 13.
  std::string main = std::string("\x73") + le(0, 2) + le(13, 2) + le(0, 2) + le(0, 4);
  // The fixed fields take 32 bytes with the checksum, and the name follows them, so "m.txt" gives
  // a header size of 37. The packed size must match the bytes appended after the header, or a
  // reader would look for the next block in the wrong place.
  std::string file = std::string("\x74") + le(0x8000, 2) + le(32 + static_cast<uint32_t>(name.size()), 2) +
                     le(static_cast<uint32_t>(packed.size()), 4) + le(100, 4) + "\x03" + le(0x12345678, 4) +
                     le(0x5A000000, 4) + "\x1d" + "\x33" + le(static_cast<uint32_t>(name.size()), 2) + le(0x20, 4) +
                     name;
  // The explicit length keeps the signature's final zero byte, which a plain C string would lose.
  return std::string("Rar!\x1a\x07\x00", 7) + crc16(main) + main + crc16(file) + file + packed;
}

// Keeps the archives under test in src_ and gives the parser tmp_ for its own files, so that
// anything found in tmp_ after a read was left there by the parser. Tests build archives with Make
// and read them with Read, or drive the parser object themselves to look at it between chunks.
class ArchiveReading : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireArchiveTools();
    Init();
    // The settings are shared by the whole process; TearDown puts this copy back so that a limit
    // set by one test does not reach the next.
    saved_ = GetArchiveSettings();
    parser_ = std::make_unique<CFileParser>(".", tmp_.File("").c_str(), &log_);
    parser_->SetDecompressionLevel(3);  // what the scanning service sets
    WriteFile(src_.File("a.txt"), "alpha text\n");
    WriteFile(src_.File("c.pdf"), BuildPdf({{TextContent({"Charlie PDF"})}}));
    fs::copy_file(SCRIVEL_FIXTURES "/sample.docx", src_.File("report.docx"));
  }
  void TearDown() override {
    GetArchiveSettings() = saved_;
    parser_.reset();
  }
  bool Make(const std::string& command) { return RunIn(src_.File(""), command); }

  // The scanning service's loop over one file; checks the private folder is
  // gone afterwards.
  Chunks Read(const std::string& name, bool* parsed = nullptr) {
    // The object stays with parser_, so it is closed here but not deleted. A null object counts as
    // not parsed, and Close also runs after a failed Parse.
    IContentParser* cp = parser_->GetParserObject(src_.File(name).c_str());
    Chunks out;
    bool ok = cp != nullptr && cp->Parse(false);
    if (parsed != nullptr) *parsed = ok;
    if (ok) out = ReadAll(cp);
    if (cp != nullptr) cp->Close();
    EXPECT_TRUE(FilesUnder(tmp_.File("")).empty()) << name;
    return out;
  }

  TempDir src_, tmp_;
  RecordingLogger log_;
  ArchiveSettings saved_;
  std::unique_ptr<CFileParser> parser_;
};

TEST_F(ArchiveReading, ZipWithFolderEncryptedMemberAndPdf) {
  fs::create_directory(src_.File("folder"));
  // Three calls, because the password applies to a whole zip run: only report.docx is encrypted,
  // and it lies between two readable members.
  ASSERT_TRUE(Make("zip -q t.zip a.txt folder && zip -q -P pw t.zip report.docx && zip -q t.zip c.pdf"));
  Chunks got = Read("t.zip");
  ASSERT_FALSE(got.texts.empty());
  EXPECT_EQ(got.texts.front(), "alpha text\n");
  EXPECT_NE(got.Joined().find("Charlie PDF"), std::string::npos);
  // This phrase comes from report.docx, the encrypted member, which must be passed over without
  // ending the read.
  EXPECT_EQ(got.Joined().find("quick brown fox"), std::string::npos);
  EXPECT_EQ(got.Joined().rfind("alpha text\n", 0), 0u);  // nothing before the first member
}

TEST_F(ArchiveReading, MemberIsExtractedByItsLeafAndRemovedWhenRead) {
  fs::create_directories(src_.File("x/y"));
  WriteFile(src_.File("x/y/notes.txt"), "notes\n");
  ASSERT_TRUE(Make("zip -q -r t.zip x a.txt"));
  // The cast reaches private_dir(), which the general parser interface is not used for here.
  auto* cp = static_cast<C7zipContentParser*>(parser_->GetParserObject(src_.File("t.zip").c_str()));
  ASSERT_TRUE(cp->Parse(false));
  fs::path dir = cp->private_dir();
  EXPECT_EQ(dir.parent_path(), fs::path(tmp_.File("")).parent_path());
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // Nulls may come before the first text, so the loop goes on until a text arrives or Status()
  // turns false.
  const char* text = nullptr;
  while (cp->Status() && text == nullptr) text = cp->GetText();
  ASSERT_STREQ(text, "notes\n");
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_EQ(fs::status(dir / "notes.txt").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Asking for the next text moves on to a.txt, and that step is what removes notes.txt.
  EXPECT_STREQ(cp->GetText(), "alpha text\n");
  EXPECT_FALSE(fs::exists(dir / "notes.txt"));
  // Close in the middle of a member removes it, and the folder with it.
  EXPECT_TRUE(fs::exists(dir / "a.txt"));
  cp->Close();
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ArchiveReading, SingleStreamCompressorsTakeTheArchivesName) {
  // With -n gzip stores no original name, and bzip2 and xz have no field for one. The member's
  // name, and with it the parser to use, can then only come from the archive's: report.docx.gz
  // gives report.docx.
  ASSERT_TRUE(Make("gzip -n -k report.docx && cp a.txt data && gzip -n data && cp c.pdf c2.pdf && bzip2 c2.pdf && "
                   "cp a.txt notes.txt && xz notes.txt"));
  EXPECT_NE(Read("report.docx.gz").Joined().find("The quick brown fox"), std::string::npos);
  EXPECT_NE(Read("c2.pdf.bz2").Joined().find("Charlie PDF"), std::string::npos);
  EXPECT_EQ(Read("notes.txt.xz").Joined(), "alpha text\n");
  // No extension left: the bytes are text, so they are read as text.
  EXPECT_EQ(Read("data.gz").Joined(), "alpha text\n");
}

TEST_F(ArchiveReading, MembersWithoutExtensionAreReadWhenTheyAreText) {
  WriteFile(src_.File("README"), "read me first\n");
  WriteFile(src_.File("Makefile"), "all:\n\techo built\n");
  // The literal is split after \x7f because the E of ELF is a hex digit and would join the escape.
  // The length of 10 keeps the zero bytes.
  WriteFile(src_.File("prog"), std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10) + std::string(100, '\0'));
  // The content is plain text on purpose: this member is left out for its extension, while prog
  // has no extension and is left out for its bytes.
  WriteFile(src_.File("tool.exe"), "MZ not read");
  ASSERT_TRUE(Make("zip -q t.zip README prog Makefile tool.exe"));
  EXPECT_EQ(Read("t.zip").Joined(), "read me first\nall:\n\techo built\n");
}

TEST_F(ArchiveReading, LevelsCountAsAPersonCountsThem) {
  // x.tar.gz holding a zip holding a docx: two archive levels to a reader.
  ASSERT_TRUE(Make("zip -q inner.zip report.docx && tar cf x.tar inner.zip && gzip -n -k x.tar"));
  EXPECT_NE(Read("x.tar.gz").Joined().find("The quick brown fox"), std::string::npos);
  // zip in zip in zip: three levels are read, the fourth is not.
  ASSERT_TRUE(Make("zip -q l4.zip c.pdf && zip -q l3.zip a.txt l4.zip && zip -q l2.zip l3.zip && zip -q l1.zip l2.zip"));
  // Levels l1, l2 and l3 use up the three allowed, so a.txt in l3 is read and c.pdf, which lies in
  // l4, is not.
  EXPECT_EQ(Read("l1.zip").Joined(), "alpha text\n");
  parser_->SetDecompressionLevel(4);
  EXPECT_NE(Read("l1.zip").Joined().find("Charlie PDF"), std::string::npos);
  // Level 1 (or no call at all): the archive itself only.
  ASSERT_TRUE(Make("zip -q outer.zip a.txt inner.zip"));
  parser_->SetDecompressionLevel(1);
  EXPECT_EQ(Read("outer.zip").Joined(), "alpha text\n");
  // A second parser on which SetDecompressionLevel is never called, to show that the default acts
  // like level 1: inner.zip stays unread.
  CFileParser fresh(".", tmp_.File("").c_str(), &log_);
  IContentParser* cp = fresh.GetParserObject(src_.File("outer.zip").c_str());
  ASSERT_TRUE(cp->Parse(false));
  EXPECT_EQ(ReadAll(cp).Joined(), "alpha text\n");
  cp->Close();
}

TEST_F(ArchiveReading, NestedQuinesStopAtTheBudget) {
  ASSERT_TRUE(Make("zip -q n0.zip a.txt"));
  // Each round wraps the previous archive as r.zip, so after twelve rounds a.txt lies under 13
  // archives, far beyond the level of 3 from SetUp. The nested members all share one name.
  for (int i = 1; i <= 12; ++i) {
    ASSERT_TRUE(Make("cp n" + std::to_string(i - 1) + ".zip r.zip && zip -q n" + std::to_string(i) + ".zip r.zip"));
  }
  bool parsed = false;
  EXPECT_EQ(Read("n12.zip", &parsed).Joined(), "");
  // The outer archive opens, so parsing succeeds; running out of levels only means that no text
  // comes.
  EXPECT_TRUE(parsed);
}

TEST_F(ArchiveReading, EmptyBrokenAndLockedArchivesFailCleanly) {
  // A zip end record alone, 4 signature bytes and 18 zeros: a well-formed archive with no members,
  // which still counts as a failed parse.
  WriteFile(src_.File("empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  ASSERT_TRUE(Make("tar cf empty.tar --files-from /dev/null"));
  WriteFile(src_.File("junk.7z"), "this is not an archive");
  // With -mhe=on the member list is encrypted too, so the archive cannot even be listed without
  // the password.
  ASSERT_TRUE(Make("7z a -psecret -mhe=on locked.7z a.txt"));
  for (const char* name : {"empty.zip", "empty.tar", "junk.7z", "locked.7z", "missing.zip"}) {
    // Starts as true so that the false checked below must have been set by Read.
    bool parsed = true;
    Read(name, &parsed);
    EXPECT_FALSE(parsed) << name;
  }
  EXPECT_TRUE(log_.Has("info", "failed to open compressed file " + src_.File("missing.zip")));
}

TEST_F(ArchiveReading, DamagedAndUnsupportedMembersAreNotRead) {
  // Stored without compression (-0), so the text can be found and altered in the raw bytes while
  // the recorded CRC stays as it was.
  ASSERT_TRUE(Make("zip -q -0 crc.zip a.txt c.pdf"));
  std::string bytes = ReadFile(src_.File("crc.zip"));
  bytes[bytes.find("alpha")] = 'A';
  WriteFile(src_.File("crc.zip"), bytes);
  Chunks got = Read("crc.zip");
  // Leaves out the first letter, since the damaged text would read "Alpha"; neither spelling may
  // come through.
  EXPECT_EQ(got.Joined().find("lpha"), std::string::npos);
  EXPECT_NE(got.Joined().find("Charlie PDF"), std::string::npos);
  EXPECT_TRUE(log_.Has("info", "failed to extract compressed file"));

  WriteFile(src_.File("m.rar"), RarWithPackedMember("m.txt", std::string(40, 'z')));
  // Listing the hand-built archive first shows that its headers are valid, so the empty text below
  // comes from the packed data and not from a failed open.
  auto listed = SevenZipList(src_.File("m.rar"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, "m.txt");
  bool parsed = false;
  EXPECT_EQ(Read("m.rar", &parsed).Joined(), "");
  EXPECT_TRUE(parsed);
}

TEST_F(ArchiveReading, SizeLimitsStopBombs) {
  WriteFile(src_.File("big.txt"), std::string(200000, 'b'));
  ASSERT_TRUE(Make("zip -q t.zip big.txt a.txt"));
  GetArchiveSettings().member_limit = 100000;
  EXPECT_EQ(Read("t.zip").Joined(), "alpha text\n");
  EXPECT_TRUE(log_.Has("info", "member big.txt of"));
  EXPECT_TRUE(log_.Has("info", "is over the size limit of 100000 bytes, skipped"));
  // Puts the member limit back, so that the next part tests the archive limit alone.
  GetArchiveSettings() = saved_;
  GetArchiveSettings().archive_limit = 150000;  // room for the first member, not the second
  WriteFile(src_.File("b2.txt"), std::string(100000, 'c'));
  // The first member brings the total to 100000 of 150000; big.txt would bring it to 300000 and is
  // not read.
  ASSERT_TRUE(Make("zip -q two.zip b2.txt big.txt a.txt"));
  Chunks got = Read("two.zip");
  EXPECT_NE(got.Joined().find("cccc"), std::string::npos);
  EXPECT_EQ(got.Joined().find("bbbb"), std::string::npos);
}

TEST_F(ArchiveReading, MemberNamesCannotLeaveThePrivateFolder) {
  // The first two names are cut to their leaves, x.txt and abs.txt, and read inside the private
  // folder. The last has no usable leaf, so its text must not appear.
  MakeZip(src_.File("evil.zip"), {{"../../x.txt", "dot dot\n"}, {"/etc/abs.txt", "absolute\n"}, {"../..", "up\n"}});
  Chunks got = Read("evil.zip");
  EXPECT_EQ(got.Joined(), "dot dot\nabsolute\n");
  // This is where ../../x.txt would land from the private folder, which lies directly in tmp_: one
  // step up to tmp_, the second to its parent.
  EXPECT_FALSE(fs::exists(fs::path(tmp_.File("")).parent_path().parent_path() / "x.txt"));
  EXPECT_FALSE(fs::exists("/etc/abs.txt"));
}

TEST_F(ArchiveReading, AFailingMemberGivesOneNullAndReadingGoesOn) {
  WriteFile(src_.File("bad.pdf"), "%PDF-1.4 broken");
  ASSERT_TRUE(Make("zip -q t.zip bad.pdf a.txt"));
  auto* cp = parser_->GetParserObject(src_.File("t.zip").c_str());
  ASSERT_TRUE(cp->Parse(false));
  // Null alone does not mean the end: a caller has to ask Status() and keep going while it is
  // true, or it would lose a.txt.
  EXPECT_EQ(cp->GetText(), nullptr);
  EXPECT_TRUE(cp->Status());
  EXPECT_STREQ(cp->GetText(), "alpha text\n");
  cp->Close();
}

TEST(ZipExports, HandleInterface) {
  RequireArchiveTools();
  TempDir dir;
  fs::create_directory(dir.File("a"));
  WriteFile(dir.File("a/b.txt"), "bee\n");
  // The second run replaces a/b.txt with an encrypted copy, which leaves two items: the folder and
  // the file.
  ASSERT_TRUE(RunIn(dir.File(""), "zip -q -r t.zip a && zip -q -P pw t.zip a/b.txt"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ZIP_OpenFile(dir.File("missing.zip").c_str()), nullptr);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("info: failed to open compressed file " + dir.File("missing.zip") +
                     ", error: No such file or directory"),
            std::string::npos);
  WriteFile(dir.File("empty.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_EQ(ZIP_OpenFile(dir.File("empty.zip").c_str()), nullptr);
  ZIP_CloseFile(nullptr);

  void* h = ZIP_OpenFile(dir.File("t.zip").c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ZIP_GetItemCount(h), 2u);
  int file = -1;
  for (int i = 0; i < 2; ++i) {
    bool folder = true, encrypted = false;
    ASSERT_TRUE(ZIP_GetItemProp(h, i, &folder, &encrypted));
    if (!folder) file = i;
    // Holds for both items: the folder is not encrypted, the file is.
    EXPECT_EQ(encrypted, !folder);
  }
  ASSERT_GE(file, 0);
  char buf[8];
  // Without a buffer the call returns the room needed with the terminator, 7 + 1 = 8. A buffer of
  // 7 is too small and gives 0; one of 8 gives the 7 characters written.
  EXPECT_EQ(ZIP_GetItemFileName(h, file, nullptr, 0), 8u);
  EXPECT_EQ(ZIP_GetItemFileName(h, file, buf, 7), 0u);
  EXPECT_EQ(ZIP_GetItemFileName(h, file, buf, 8), 7u);
  EXPECT_STREQ(buf, "a/b.txt");
  EXPECT_EQ(ZIP_GetItemFileName(h, 5, nullptr, 0), 0u);
  bool folder = false;
  EXPECT_FALSE(ZIP_GetItemProp(h, -1, &folder, nullptr));

  ::testing::internal::CaptureStderr();
  // Fails on the output file, before the member's encryption matters; the two calls are told apart
  // by their messages.
  EXPECT_FALSE(ZIP_Extract(h, file, dir.File("no/such/folder/b.txt").c_str()));
  EXPECT_FALSE(ZIP_Extract(h, file, dir.File("b.txt").c_str()));  // encrypted: the plug-in refuses it
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("failed to open tmp extracted file " + dir.File("no/such/folder/b.txt")), std::string::npos);
  EXPECT_NE(err.find("failed to extract compressed file " + dir.File("b.txt")), std::string::npos);
  ZIP_CloseFile(h);

  WriteFile(dir.File("big.txt"), std::string(5000, 'b'));
  ASSERT_TRUE(RunIn(dir.File(""), "zip -q big.zip big.txt"));
  h = ZIP_OpenFile(dir.File("big.zip").c_str());
  ASSERT_NE(h, nullptr);
  ArchiveSettings saved = GetArchiveSettings();
  // Set after the archive was opened: the same handle refuses the 5000 bytes now and extracts them
  // once the settings are back, so the limit is looked up at extraction.
  GetArchiveSettings().member_limit = 1000;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ZIP_Extract(h, 0, dir.File("out1.txt").c_str()));
  (void)::testing::internal::GetCapturedStderr();
  GetArchiveSettings() = saved;
  // Uses a new name so that the result does not depend on what the refused extraction left at
  // out1.txt.
  EXPECT_TRUE(ZIP_Extract(h, 0, dir.File("out2.txt").c_str()));
  EXPECT_EQ(ReadFile(dir.File("out2.txt")), std::string(5000, 'b'));
  ZIP_CloseFile(h);
}

}  // namespace
}  // namespace scrivel
