/*
 * Checks that quarantine moves a file into an XOR-coded entry named by an id, and that recovery
 * puts back the same bytes, owner and permissions. Each call goes through a newly built handler,
 * so whatever links a quarantine to its recovery has to be on disk. The other tests cover
 * refusals: bad ids, missing sources, occupied targets, links, malformed records and a source that
 * cannot be removed. In these cases the files already there must stay as they were.
 */
#include "anti_virus/quarantine_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "shield_testing/support.h"

namespace {

namespace fs = std::filesystem;
using anti_virus::QuarantineHandler;
using shield_testing::ReadFile;
using shield_testing::TempDir;
using shield_testing::WriteFile;

// Seeded with the length, so a given size yields the same bytes on each run and a failure can be
// repeated.
std::string RandomBytes(size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class QuarantineTest : public ::testing::Test {
 protected:
  fs::path qdir() { return dir_ / "quarantine"; }
  QuarantineHandler Store() { return QuarantineHandler(qdir(), std::string(anti_virus::kDefaultQuarantineKey)); }
  TempDir dir_;
};

// The sizes sit at the edges of the block loop: empty, one byte, one below, at and above a block,
// and 100 MiB for many blocks. Besides the round trip, a separate Python script checks the stored
// form, since an error made alike in both directions would cancel out.
TEST_F(QuarantineTest, RoundTripIsByteIdenticalAndMatchesIndependentXor) {
  const size_t kMiB4 = anti_virus::kQuarantineBlockSize;
  for (size_t size : {size_t{0}, size_t{1}, kMiB4 - 1, kMiB4, kMiB4 + 1, size_t{100} * 1024 * 1024}) {
    SCOPED_TRACE(size);
    fs::path origin = dir_ / "victim.bin";
    std::string data = RandomBytes(size);
    WriteFile(origin, data);
    ASSERT_TRUE(Store().QuarantineFile("0123abcd", origin).ok());
    EXPECT_FALSE(fs::exists(origin));
    fs::path entry = qdir() / "0123abcd";
    EXPECT_EQ(fs::file_size(entry), size);
    // The entry must be 0600 and the folder 0700, whatever the permissions of the original were.
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(qdir()).permissions() & fs::perms::all, fs::perms::owner_all);
    if (size <= kMiB4 + 1) {  // the independent check is slow in Python beyond a few blocks
      WriteFile(dir_ / "copy.bin", data);
      std::string cmd = std::string("/usr/bin/python3 ") + XOR_CHECK_PY + " " + (dir_ / "copy.bin").string() + " " +
                        entry.string() + " '" + std::string(anti_virus::kDefaultQuarantineKey) + "'";
      int rc = -1;
      shield_testing::Shell(cmd, &rc);
      EXPECT_EQ(rc, 0);
    }
    ASSERT_TRUE(Store().RecoverFile("0123abcd", origin).ok());
    EXPECT_FALSE(fs::exists(entry));
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to 100 MiB of data.
    EXPECT_TRUE(ReadFile(origin) == data);
    fs::remove(origin);
  }
}

// XOR with zero gives the key itself, so the entry shows the key stream. The last byte is the
// first of the second block and must be key[0] again. With a 4 MiB block and an 11-byte key, a
// stream that ran on would be at index 4 there, as 4194304 leaves 4 when divided by 11.
TEST_F(QuarantineTest, KeyPhaseRestartsAtEachBlock) {
  fs::path origin = dir_ / "zeros";
  WriteFile(origin, std::string(anti_virus::kQuarantineBlockSize + 1, '\0'));
  ASSERT_TRUE(Store().QuarantineFile("z", origin).ok());
  std::string entry = ReadFile(qdir() / "z");
  EXPECT_EQ(entry.back(), anti_virus::kDefaultQuarantineKey[0]);
  EXPECT_EQ(entry[11], anti_virus::kDefaultQuarantineKey[0]);
}

TEST_F(QuarantineTest, BadUuidsTouchNothing) {
  fs::create_directories(dir_ / "quarantine");
  fs::path origin = dir_ / "keep.txt";
  WriteFile(origin, "keep");
  WriteFile(dir_ / "outside", "outside");
  // Each id would lead outside the folder or name no entry in it. The absolute path matters
  // because joining a folder with an absolute path in std::filesystem discards the folder, so the
  // result would be the outside file itself.
  for (std::string uuid : std::vector<std::string>{"", ".", "..", "a/b", "../outside", (dir_ / "outside").string()}) {
    SCOPED_TRACE(uuid);
    EXPECT_FALSE(Store().QuarantineFile(uuid, origin).ok());
    EXPECT_FALSE(Store().RecoverFile(uuid, dir_ / "restored").ok());
    EXPECT_EQ(ReadFile(origin), "keep");
    EXPECT_EQ(ReadFile(dir_ / "outside"), "outside");
    EXPECT_FALSE(fs::exists(dir_ / "restored"));
  }
  EXPECT_TRUE(fs::is_empty(qdir()));
}

TEST_F(QuarantineTest, MissingSourcesCreateNothing) {
  EXPECT_FALSE(Store().QuarantineFile("u1", dir_ / "missing").ok());
  EXPECT_FALSE(fs::exists(qdir() / "u1"));
  WriteFile(dir_ / "present", "mine");
  // The failed recovery must not touch the file already at the target, even though the entry is
  // what is missing.
  EXPECT_FALSE(Store().RecoverFile("u2", dir_ / "present").ok());  // no such entry
  EXPECT_EQ(ReadFile(dir_ / "present"), "mine");
}

TEST_F(QuarantineTest, RestoreNeverOverwritesAndLinksAreNotFollowed) {
  WriteFile(dir_ / "f", "virus");
  ASSERT_TRUE(Store().QuarantineFile("u", dir_ / "f").ok());
  WriteFile(dir_ / "f", "new file meanwhile");
  EXPECT_FALSE(Store().RecoverFile("u", dir_ / "f").ok());
  EXPECT_EQ(ReadFile(dir_ / "f"), "new file meanwhile");
  // A refused restore keeps the entry; otherwise the only copy of the file would be lost.
  EXPECT_TRUE(fs::exists(qdir() / "u"));
  // A link at the origin is neither quarantined through nor restored through.
  WriteFile(dir_ / "target", "target");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  EXPECT_FALSE(Store().QuarantineFile("v", dir_ / "link").ok());
  EXPECT_TRUE(fs::exists(dir_ / "target"));
  fs::remove(dir_ / "link");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  EXPECT_FALSE(Store().RecoverFile("u", dir_ / "link").ok());
  EXPECT_EQ(ReadFile(dir_ / "target"), "target");
  // An id in use is refused: the second file stays, the first entry is kept.
  WriteFile(dir_ / "g", "second");
  auto st = Store().QuarantineFile("u", dir_ / "g");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message, "quarantine id already in use: u");
  EXPECT_EQ(ReadFile(dir_ / "g"), "second");
  fs::remove(dir_ / "f");
  // The entry has been through two refused restores and one refused reuse of its id, and still
  // yields its first content once the target is free.
  ASSERT_TRUE(Store().RecoverFile("u", dir_ / "f").ok());
  EXPECT_EQ(ReadFile(dir_ / "f"), "virus");
}

TEST_F(QuarantineTest, RecoveryGivesBackOwnerAndPermissions) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other accounts";
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode, restored;
  };
  // Set-id bits never come back: a restored file is the user's data, not a program of root's.
  for (Case c : {Case{65534, 65534, 0644, 0644}, Case{0, 0, 0600, 0600}, Case{1000, 100, 0755, 0755},
                 Case{1000, 1000, 04755, 0755}, Case{0, 0, 02770, 0770}}) {
    SCOPED_TRACE(c.mode);
    fs::path origin = dir_ / "owned";
    WriteFile(origin, "data");
    // Owner first, then mode: on Linux a chown can clear the set-id bits of an executable file,
    // which would leave the 04755 and 02770 cases without the bits they are about.
    ASSERT_EQ(::chown(origin.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(origin.c_str(), c.mode), 0);
    ASSERT_TRUE(Store().QuarantineFile("o", origin).ok());
    ASSERT_TRUE(Store().RecoverFile("o", origin).ok());
    struct stat st {};
    ASSERT_EQ(::stat(origin.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(st.st_mode & 07777, c.restored);
    // Recovery also removes the owner and mode record, so nothing stale is left for a later use of
    // the same id.
    EXPECT_FALSE(fs::exists(qdir() / anti_virus::kQuarantineRecordsFolder / "o"));
    fs::remove(origin);
  }
}

// A user swaps a folder on the way for a link of theirs to a folder only
// root may use: the service neither writes into it nor removes from it.
TEST_F(QuarantineTest, FolderSwappedForAUsersLinkIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link of another account";
  fs::create_directories(dir_ / "docs");
  fs::create_directories(dir_ / "rootonly");
  fs::permissions(dir_ / "rootonly", fs::perms::owner_all);
  WriteFile(dir_ / "docs/planted.conf", "user's");
  WriteFile(dir_ / "rootonly/secret.conf", "root's");
  // Puts a link to the root-only folder where "docs" was. lchown changes the owner of the link
  // itself, and that owner is what the refusal turns on.
  auto swap_for_user_link = [&] {
    fs::rename(dir_ / "docs", dir_ / "docs.old");
    fs::create_symlink(dir_ / "rootonly", dir_ / "docs");
    ASSERT_EQ(::lchown((dir_ / "docs").c_str(), 65534, 65534), 0);
  };
  // Quarantined while "docs" is still a real folder; the swap then happens before recovery, which
  // is given the same path.
  ASSERT_TRUE(Store().QuarantineFile("p", dir_ / "docs/planted.conf").ok());
  swap_for_user_link();
  auto st = Store().RecoverFile("p", dir_ / "docs/planted.conf");
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message.find("symbolic link of uid 65534"), std::string::npos) << st.message;
  EXPECT_FALSE(fs::exists(dir_ / "rootonly/planted.conf"));
  EXPECT_TRUE(fs::exists(qdir() / "p"));
  // The other way: a quarantine through the link would remove root's file.
  EXPECT_FALSE(Store().QuarantineFile("q", dir_ / "docs/secret.conf").ok());
  EXPECT_EQ(ReadFile(dir_ / "rootonly/secret.conf"), "root's");
  EXPECT_FALSE(fs::exists(qdir() / "q"));
  // A link root made (as the system's own) is followed.
  fs::remove(dir_ / "docs");
  // Same path and entry as in the refused recovery, but this link belongs to root, so the file
  // lands in docs.old.
  fs::create_symlink(dir_ / "docs.old", dir_ / "docs");
  ASSERT_TRUE(Store().RecoverFile("p", dir_ / "docs/planted.conf").ok());
  EXPECT_EQ(ReadFile(dir_ / "docs.old/planted.conf"), "user's");
}

// A record needs uid, gid and mode once each, in either order shown, with a newline after the last
// and nothing extra. The mode is octal and at most 7777, so 648 fails on its 8 and 10000 on its
// size. A mode with set-id bits still parses; it is recovery that leaves them off.
TEST(QuarantineRecordTest, ReaderTakesOnlyWellFormedRecords) {
  struct Case {
    std::string text;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"uid=1000\ngid=100\nmode=644\n", true},
           {"mode=7777\nuid=0\ngid=0\n", true},
           {"uid=4294967294\ngid=0\nmode=0\n", true},
           {"uid=4294967295\ngid=0\nmode=644\n", false},  // "no owner" to chown
           {"uid=1\ngid=1\nmode=10000\n", false},
           {"uid=1\ngid=1\nmode=648\n", false},
           {"uid=1\ngid=1\n", false},
           {"uid=1\ngid=1\nmode=644", false},
           {"uid=1\nuid=2\ngid=1\nmode=644\n", false},
           {"uid=-1\ngid=1\nmode=644\n", false},
           {"uid=\ngid=1\nmode=644\n", false},
           {"uid=1\ngid=1\nmode=644\nname=x\n", false},
           {"uid=1 \ngid=1\nmode=644\n", false},
           {"uid=1\ngid=1\nmode=644\n" + std::string(300, '\n'), false},
           {"", false},
       }) {
    SCOPED_TRACE(c.text);
    auto r = anti_virus::ParseQuarantineRecord(c.text);
    EXPECT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      // Whatever the reader accepts, the writer must be able to put back into a form the reader
      // accepts again.
      EXPECT_TRUE(anti_virus::ParseQuarantineRecord(anti_virus::FormatQuarantineRecord(*r)).ok());
    }
  }
  auto r = anti_virus::ParseQuarantineRecord("uid=1000\ngid=100\nmode=644\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->uid, 1000u);
  EXPECT_EQ(r->gid, 100u);
  EXPECT_EQ(r->mode, 0644u);
}

// An append-only folder lets files be created but not removed, so the entry can be written while
// the original cannot be deleted. The entry must then be taken back, leaving the original as the
// one copy.
TEST_F(QuarantineTest, FailedRemovalIsReportedAndLeavesOneCopy) {
  fs::path origin = dir_ / "stuck";
  WriteFile(origin, "cannot be removed");
  int rc = 0;
  shield_testing::Shell("chattr +a " + dir_.path() + " 2>/dev/null", &rc);  // append-only folder: no unlink
  if (rc != 0) GTEST_SKIP() << "chattr needs root and a file system that supports it";
  auto st = Store().QuarantineFile("s", origin);
  // Lifted straight after the call, since the temporary folder could not be emptied while the flag
  // is set.
  shield_testing::Shell("chattr -a " + dir_.path());
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message.find("remove"), std::string::npos) << st.message;
  EXPECT_EQ(ReadFile(origin), "cannot be removed");
  EXPECT_FALSE(fs::exists(qdir() / "s"));
}

}  // namespace
