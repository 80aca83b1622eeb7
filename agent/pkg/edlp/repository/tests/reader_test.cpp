// The working-copy readers on real git and Subversion working copies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "../src/files.h"
#include "fixtures.h"
#include "qv/process/process.h"
#include "qv/testkit/eventually.h"
#include "qv/testkit/temp_dir.h"

namespace fs = std::filesystem;
using namespace qv::agent::edlp::repository;
using namespace qv::agent::edlp::repository::testing;

namespace {

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(tmp_);
  }
  Reader MakeReader() const { return Reader(TestReaderOptions(home_, tmp_)); }
  // Nothing of the private copies is left behind.
  void ExpectTempEmpty() const { EXPECT_TRUE(Entries(tmp_).empty()); }

  qv::testkit::TempDir dir_{"qv-repo"};
  std::string home_ = dir_.File("home");
  std::string tmp_ = dir_.File("tmp");
  std::string work_ = dir_.File("work");
};

}  // namespace

TEST_F(ReaderTest, GitWorkingCopyWithTheConsoleUsersIdentity) {
  std::string root = work_ + "/app";
  MakeGitWorkingCopy(home_, root, "git@srv:grp/app.git");
  RunTool(home_, "git", {"config", "--global", "user.name", "Ann Lee"});
  RunTool(home_, "git", {"config", "--global", "user.email", "ann@example.com"});
  // The working copy's own user section is not the console user's.
  RunTool(home_, "git", {"-C", root, "config", "user.name", "Someone Else"});

  auto r = MakeReader().NewRepository(root + "/.git");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_TRUE(r->has_value());
  const Repository& repo = **r;
  EXPECT_EQ(repo.RepoPath, "git@srv:grp/app.git");
  EXPECT_EQ(repo.LocalPath, root);
  EXPECT_EQ(repo.ProjectName, "grp/app");
  EXPECT_EQ(repo.RepoServerAddress, "srv");
  EXPECT_EQ(repo.UserName, "Ann Lee");
  EXPECT_EQ(repo.UserEmail, "ann@example.com");
  EXPECT_EQ(repo.RepoType, "git");
  ExpectTempEmpty();
}

TEST_F(ReaderTest, HttpsRemoteKeepsNoUserPart) {
  std::string root = work_ + "/app";
  MakeGitWorkingCopy(home_, root, "https://user:s3cret@srv:8443/grp/app.git");
  auto r = MakeReader().NewRepository(root + "/.git/");
  // Only a path ending in "/.git" is a git configuration directory.
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  r = MakeReader().NewRepository(root + "/.git");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->RepoServerAddress, "srv:8443");
  EXPECT_EQ((*r)->RepoPath, "git@srv:8443:grp/app.git");
  EXPECT_EQ(RepositoryToJson(**r).find("s3cret"), std::string::npos);
}

TEST_F(ReaderTest, LocalPathDropsOnlyTheTrailingConfig) {
  std::string root = work_ + "/x/.git/config/proj";
  MakeGitWorkingCopy(home_, root, "git@srv:grp/app.git");
  auto r = MakeReader().NewRepository(root + "/.git");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->LocalPath, root);
}

TEST_F(ReaderTest, OtherDirectoriesAreNoRepository) {
  for (const char* name : {"/backup.git", "/src", "/.gitx", "/svn"}) {
    fs::create_directories(work_ + name);
    auto r = MakeReader().NewRepository(work_ + name);
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_FALSE(r->has_value()) << name;
  }
}

// libgit2 follows include sections to other files whatever it is told; a
// configuration that has one is refused before libgit2 sees it, and the
// included file is never opened.
TEST_F(ReaderTest, IncludeSectionRefusedAndItsTargetNeverOpened) {
  std::string root = work_ + "/app";
  MakeGitWorkingCopy(home_, root, "git@srv:grp/app.git");
  std::string target = dir_.File("secret.inc");
  WriteFile(target, "[remote \"origin\"]\n\turl = git@evil:x/y.git\n");
  std::string config = root + "/.git/config";
  const std::string original = ReadFile(config);
  const std::string sections[] = {
      "[include]\n\tpath = " + target + "\n",
      "[includeIf \"gitdir:" + root + "/\"]\n\tpath = " + target + "\n",
      "[INCLUDE]\n\tpath = " + target + "\n",
      "[IncludeIf \"onbranch:master\"]\n\tpath = " + target + "\n",
  };
  OpenWatch watch;
  watch.Add(target);
  for (const auto& section : sections) {
    SCOPED_TRACE(section);
    WriteFile(config, original + section);
    auto r = MakeReader().NewRepository(root + "/.git");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrorIncludeRefused())) << r.error().Text();
    EXPECT_FALSE(watch.Opened());
  }
  ExpectTempEmpty();
  // The watch does see an open of the target.
  EXPECT_FALSE(ReadFile(target).empty());
  EXPECT_TRUE(watch.Opened());
}

TEST_F(ReaderTest, ConsoleUsersGitConfigTable) {
  std::string root = work_ + "/app";
  MakeGitWorkingCopy(home_, root, "git@srv:grp/app.git");
  std::string global = home_ + "/.gitconfig";
  std::string elsewhere = dir_.File("elsewhere.gitconfig");
  WriteFile(elsewhere, "[user]\n\tname = Linked\n\temail = l@x\n");
  struct Case {
    const char* what;
    std::function<void()> setup;
    const char* name;
    const char* email;
  };
  const Case cases[] = {
      {"none", [] {}, "", ""},
      {"both", [&] { WriteFile(global, "[user]\n\tname = Ann\n\temail = ann@x\n"); }, "Ann", "ann@x"},
      {"name without email", [&] { WriteFile(global, "[user]\n\tname = Ann\n"); }, "", ""},
      {"quoted with escapes",
       [&] { WriteFile(global, "[user]\n\tname = \"Ann \\\"Q\\\" Lee\"  # note\n\temail = a@x ; c\n"); },
       "Ann \"Q\" Lee", "a@x"},
      {"line feed escape dropped", [&] { WriteFile(global, "[user]\n\tname = An\\nn\n\temail = a@x\n"); }, "Ann", "a@x"},
      {"last value wins", [&] { WriteFile(global, "[user]\n\tname = A\n[user]\n\tname = B\n\temail = b@x\n"); }, "B", "b@x"},
      {"include refused", [&] { WriteFile(global, "[user]\n\tname = Ann\n\temail = a@x\n[include]\n\tpath = x\n"); }, "", ""},
      {"broken section header", [&] { WriteFile(global, "[user\n\tname = Ann\n\temail = a@x\n"); }, "", ""},
      {"NUL inside", [&] { WriteFile(global, std::string("[user]\n\tname = Ann\0x\n\temail = a@x\n", 34)); }, "", ""},
      {"symbolic link refused", [&] { fs::create_symlink(elsewhere, global); }, "", ""},
      {"folder refused", [&] { fs::create_directories(global); }, "", ""},
      {"larger than the cap", [&] { WriteFile(global, "[user]\n\tname = Ann\n\temail = a@x\n#" + std::string(2 << 20, 'x')); }, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(global);
    c.setup();
    auto r = MakeReader().NewRepository(root + "/.git");
    ASSERT_TRUE(r.ok()) << r.error().Text();  // missing user information never fails the read
    EXPECT_EQ((*r)->UserName, c.name);
    EXPECT_EQ((*r)->UserEmail, c.email);
  }
  ExpectTempEmpty();
}

TEST_F(ReaderTest, GitConfigurationRefusedOrFailingTable) {
  std::string root = work_ + "/app";
  std::string config = root + "/.git/config";
  std::string real = dir_.File("real.config");
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string error;  // the start of the error text
  };
  const Case cases[] = {
      {"no origin", [&] { WriteFile(config, "[core]\n\tbare = false\n"); }, "config value 'remote.origin.url' was not found"},
      {"origin without url", [&] { WriteFile(config, "[remote \"origin\"]\n\tfetch = x\n"); }, "config value 'remote.origin.url'"},
      {"other case of origin", [&] { WriteFile(config, "[remote \"Origin\"]\n\turl = git@srv:a/b\n"); }, "config value 'remote.origin.url'"},
      {"ssh remote", [&] { WriteFile(config, "[remote \"origin\"]\n\turl = ssh://srv/grp/app.git\n"); }, "cannot parse repo remote path"},
      {"bad section", [&] { WriteFile(config, "[remote \"origin\n\turl = git@srv:a/b\n"); }, "read " + config},
      {"NUL inside", [&] { WriteFile(config, std::string("[remote \"origin\"]\n\turl = git@srv:a\0/b\n", 38)); },
       "read " + config + ": configuration holds a NUL byte"},
      {"symbolic link", [&] {
         WriteFile(real, "[remote \"origin\"]\n\turl = git@srv:a/b\n");
         fs::create_symlink(real, config);
       }, "open " + config},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(config.c_str(), 0600), 0); }, "open " + config + ": not a regular file"},
      {"larger than the cap", [&] { WriteFile(config, "[remote \"origin\"]\n\turl = git@srv:a/b\n#" + std::string(2 << 20, 'x')); }, "open " + config + ": file larger than"},
      {"no config", [] {}, "stat " + config},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::create_directories(root + "/.git");
    c.setup();
    auto r = MakeReader().NewRepository(root + "/.git");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << r.error().Text();
  }
  // `.git` as a file (a linked worktree) is no configuration directory.
  fs::remove_all(root);
  WriteFile(root + "/.git", "gitdir: /elsewhere\n");
  auto r = MakeReader().NewRepository(root + "/.git");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorVCSConfNotExists()));
  ExpectTempEmpty();
}

TEST_F(ReaderTest, CheckProjectPathTable) {
  fs::create_directories(work_ + "/a/.git");
  WriteFile(work_ + "/a/.git/config", "");
  fs::create_directories(work_ + "/b/.svn");
  Reader reader = MakeReader();
  auto ok = reader.CheckProjectPath(work_ + "/a/.git/", "git");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, work_ + "/a/.git/config");
  EXPECT_EQ(reader.CheckProjectPath(work_ + "/a/.git", "hg").error().Text(), "not git or svn repo");
  EXPECT_TRUE(reader.CheckProjectPath(work_ + "/a", "git").error().Is(ErrorVCSConfNotExists()));
  EXPECT_TRUE(reader.CheckProjectPath(work_ + "/c/.git", "git").error().Text().rfind("stat ", 0) == 0);
  EXPECT_EQ(reader.CheckProjectPath(work_ + "/b/.svn", "svn").error().Text().rfind("stat " + work_ + "/b/.svn/wc.db", 0), 0u);
}

TEST_F(ReaderTest, SubversionCheckoutWithTheCredentialCache) {
  std::string repo_dir = dir_.File("svnrepo");
  std::string wc = work_ + "/wc";
  std::string url = MakeSvnWorkingCopy(home_, repo_dir, wc);
  std::string uuid = RunTool(home_, "svnlook", {"uuid", repo_dir});
  while (!uuid.empty() && uuid.back() == '\n') uuid.pop_back();
  // Two cache files name the repository (one by its uuid), in lexical order; a
  // third names another server; a folder link is not followed.
  std::string cache = home_ + "/.subversion/auth/svn.simple";
  auto entry = [](const std::string& realm, const std::string& user) {
    return "K 8\npasstype\nV 6\nsimple\nK 8\npassword\nV 2\npw\nK 15\nsvn:realmstring\nV " +
           std::to_string(realm.size()) + "\n" + realm + "\nK 8\nusername\nV " + std::to_string(user.size()) + "\n" +
           user + "\nEND\n";
  };
  WriteFile(cache + "/aaa", entry("<svn://other> realm", "nobody"));
  WriteFile(cache + "/bbb", entry("<file://> " + uuid, "first"));
  WriteFile(cache + "/ccc", entry("<x> " + uuid + "\r", "second\r"));
  WriteFile(dir_.File("outside/zzz"), entry("<x> " + uuid, "linked"));
  fs::create_directory_symlink(dir_.File("outside"), cache + "/zzz");
  fs::create_symlink(dir_.File("outside/zzz"), cache + "/yyy");  // file links are refused too

  auto r = MakeReader().NewRepository(wc + "/.svn");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const Repository& repo = **r;
  // file:///<first>/<rest>: the first path component counts as the server.
  std::string path = repo_dir.substr(1);
  std::string server = path.substr(0, path.find('/'));
  EXPECT_EQ(repo.RepoServerAddress, server);
  EXPECT_EQ(repo.ProjectName, path.substr(path.find('/') + 1));
  EXPECT_EQ(repo.RepoPath, "svn://" + path);
  EXPECT_EQ(repo.LocalPath, wc);
  EXPECT_EQ(repo.UserName, "second");
  EXPECT_EQ(repo.UserEmail, "");
  EXPECT_EQ(repo.RepoType, "svn");
  ExpectTempEmpty();

  // A link in place of the cache folder is not followed.
  fs::rename(cache, dir_.File("moved-cache"));
  fs::create_directory_symlink(dir_.File("moved-cache"), cache);
  r = MakeReader().NewRepository(wc + "/.svn");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->UserName, "");
}

TEST_F(ReaderTest, CredentialFileKeepsOnlyRealmAndUser) {
  std::string file = dir_.File("auth");
  WriteFile(file, "K 8\nusername\nV 3\nbob\nK 8\npassword\nV 3\npw!\nK 15\nsvn:realmstring\nV 3\n<r>\n" +
                      std::string(70000, 'x') + "\nK 8\nusername\nV 3\nlate\n");
  auto e = MakeReader().ParseUserAuthFile(file);
  ASSERT_TRUE(e.ok());
  // The over-long line ends the reading with what was found before it.
  EXPECT_EQ(e->Realm, "<r>");
  EXPECT_EQ(e->UserName, "bob");
  EXPECT_FALSE(MakeReader().ParseUserAuthFile(dir_.File("missing")).ok());
}

namespace {

// A port nobody listens on at the moment of asking.
int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(s);
  return ntohs(a.sin_port);
}

bool Listening(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

// svn caches the user of an svnserve checkout; the reader finds it by the
// server address in the realm.
TEST_F(ReaderTest, CredentialCacheOfAnSvnserveCheckout) {
  std::string served = dir_.File("served");
  fs::create_directories(served);
  RunTool(home_, "svnadmin", {"create", served + "/repo"});
  WriteFile(served + "/repo/conf/svnserve.conf",
            "[general]\nanon-access = none\nauth-access = write\npassword-db = passwd\nrealm = qv-test\n");
  WriteFile(served + "/repo/conf/passwd", "[users]\nalice = pw-alice\n");
  int port = FreePort();
  qv::process::Command cmd;
  cmd.program = "svnserve";
  cmd.args = {"--foreground", "-d", "--listen-host", "127.0.0.1", "--listen-port", std::to_string(port), "-r", served};
  cmd.out = qv::process::Output::kDiscard;
  auto server = qv::process::Start(cmd);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  ASSERT_TRUE(qv::testkit::Eventually([&] { return Listening(port); }));

  std::string url = "svn://127.0.0.1:" + std::to_string(port) + "/repo";
  const std::vector<std::string> auth = {"--non-interactive", "--username", "alice", "--password-from-stdin"};
  auto svn = [&](std::vector<std::string> args) {
    qv::process::Command c;
    c.program = "svn";
    c.args = std::move(args);
    c.args.insert(c.args.end(), auth.begin(), auth.end());
    c.args.insert(c.args.end(), {"--config-option", "servers:global:store-plaintext-passwords=yes"});
    c.env = std::vector<std::string>{"HOME=" + home_, "PATH=/usr/bin:/bin", "LANG=C"};
    c.in = qv::process::Input::kData;
    c.inData = "pw-alice\n";  // never on the command line
    c.err = qv::process::Output::kCapture;
    c.timeout = std::chrono::seconds(60);
    auto out = qv::process::Run(c);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(qv::process::ExitError(out->status).ok()) << out->err;
  };
  svn({"mkdir", "-q", "-m", "init", url + "/app"});
  std::string wc = work_ + "/wc";
  svn({"checkout", "-q", url + "/app", wc});
  server->Stop(SIGTERM, std::chrono::seconds(5));

  auto r = MakeReader().NewRepository(wc + "/.svn");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->RepoServerAddress, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ((*r)->ProjectName, "repo");
  EXPECT_EQ((*r)->UserName, "alice");
  ExpectTempEmpty();
}

// wc.db is outside input: it is read from a private copy, only when REPOSITORY
// is one plain table, and under limits on value sizes and work.
TEST_F(ReaderTest, CraftedWcDbRefusedOrBounded) {
  std::string repo_dir = dir_.File("svnrepo");
  std::string wc = work_ + "/wc";
  MakeSvnWorkingCopy(home_, repo_dir, wc);
  std::string db = wc + "/.svn/wc.db";
  const std::string pristine = dir_.File("pristine.db");
  fs::copy_file(db, pristine);
  std::string many_tables = "BEGIN;";
  for (int i = 0; i < 2000; ++i) many_tables += "CREATE TABLE t" + std::to_string(i) + "(a, b, c);";
  many_tables += "COMMIT;";
  struct Case {
    const char* what;
    std::string sql;  // run on a fresh copy of the real wc.db
    const char* error;
    uint64_t steps = 1'000'000;
  };
  const Case cases[] = {
      {"empty table", "DELETE FROM REPOSITORY;", "got empty remote url or uuid"},
      {"empty uuid", "UPDATE REPOSITORY SET uuid = '';", "got empty remote url or uuid"},
      {"view", "ALTER TABLE REPOSITORY RENAME TO r0; CREATE VIEW REPOSITORY AS SELECT root, uuid FROM r0;",
       "REPOSITORY is a view, not a plain table"},
      {"endless view",
       "ALTER TABLE REPOSITORY RENAME TO r0; CREATE VIEW repository AS WITH RECURSIVE c(i) AS "
       "(SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT 'svn://srv/' || i AS root, 'u' AS uuid FROM c;",
       "REPOSITORY is a view, not a plain table"},
      {"virtual table",
       "ALTER TABLE REPOSITORY RENAME TO r0; CREATE VIRTUAL TABLE REPOSITORY USING fts4(root, uuid);"
       "INSERT INTO REPOSITORY SELECT root, uuid FROM r0;",
       "REPOSITORY is a table, not a plain table"},
      // SQLite makes -wal and -shm files beside a WAL database even read-only
      {"WAL mode", "PRAGMA journal_mode = WAL; DELETE FROM REPOSITORY;", "got empty remote url or uuid"},
      {"huge row", "UPDATE REPOSITORY SET root = 'svn://srv/' || hex(zeroblob(600000));", "query REPOSITORY: string or blob too big"},
      {"too much work", many_tables, "read schema: interrupted", 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::copy_file(pristine, db, fs::copy_options::overwrite_existing);
    Sql(db, c.sql);
    ReaderOptions o = TestReaderOptions(home_, tmp_);
    o.MaxQuerySteps = c.steps;
    auto r = Reader(o).NewRepository(wc + "/.svn");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << r.error().Text();
    ExpectTempEmpty();
  }
  // The same many tables within the default budget are fine.
  fs::copy_file(pristine, db, fs::copy_options::overwrite_existing);
  Sql(db, many_tables);
  auto fine = MakeReader().NewRepository(wc + "/.svn");
  EXPECT_TRUE(fine.ok()) << fine.error().Text();

  // Files that are no database, too large, or links.
  struct FileCase {
    const char* what;
    std::function<void()> setup;
    const char* error;
  };
  const FileCase files[] = {
      {"garbage", [&] { WriteFile(db, std::string(8192, 'g')); }, "read schema: file is encrypted or is not a database"},
      {"larger than the cap", [&] { WriteFile(db, std::string(3 << 20, 'g')); }, "open "},
      {"symbolic link", [&] {
         fs::remove(db);
         fs::create_symlink(pristine, db);
       }, "open "},
  };
  for (const auto& c : files) {
    SCOPED_TRACE(c.what);
    fs::remove(db);
    c.setup();
    ReaderOptions o = TestReaderOptions(home_, tmp_);
    o.MaxWcDbBytes = 2 << 20;
    auto r = Reader(o).NewRepository(wc + "/.svn");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind(c.error, 0), 0u) << r.error().Text();
    ExpectTempEmpty();
  }
}

TEST_F(ReaderTest, OddQuotingOfTheRemoteTable) {
  std::string root = work_ + "/app";
  std::string config = root + "/.git/config";
  struct Case {
    const char* what;
    std::string value;   // written after "url ="
    const char* server;  // nullptr: the read fails
    const char* project;
  };
  const Case cases[] = {
      {"quoted", "\"git@srv:grp/app.git\"", "srv", "grp/app"},
      {"trailing comment", "git@srv:grp/app.git ; note", "srv", "grp/app"},
      {"hash comment", "git@srv:grp/app.git # note", "srv", "grp/app"},
      {"quoted comment sign", "\"git@srv:grp/a;b.git\"", "srv", "grp/a;b"},
      {"escaped tab", "git@srv:grp/a\\tb", "srv", "grp/a\tb"},
      {"continued line", "git@srv:grp/\\\napp.git", "srv", "grp/app"},
      {"escaped line feed", "git@srv:grp/a\\nb", nullptr, nullptr},
      {"unknown escape", "git@srv:grp/a\\qb", nullptr, nullptr},
      {"empty", "", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    WriteFile(config, "[remote \"origin\"]\n\turl = " + c.value + "\n");
    auto r = MakeReader().NewRepository(root + "/.git");
    if (c.server == nullptr) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ((*r)->RepoServerAddress, c.server);
    EXPECT_EQ((*r)->ProjectName, c.project);
  }
  ExpectTempEmpty();
}

// The wc.db copy is made by this process alone, in a folder of its own: 0700
// and 0600 whatever the umask, fresh names (nothing planted there is
// followed), removed with everything the database engine put beside it.
TEST_F(ReaderTest, DatabaseCopyIsPrivate) {
  std::string source = dir_.File("source.db");
  WriteFile(source, "0123456789");
  mode_t old = ::umask(0);
  auto copy = BackupDBFile(tmp_, source, 10);
  ::umask(old);
  ASSERT_TRUE(copy.ok()) << copy.error().Text();
  struct stat st {};
  ASSERT_EQ(::lstat(copy->path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(copy->folder.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(ReadFile(copy->path), "0123456789");
  EXPECT_EQ(fs::path(copy->folder.path()).parent_path(), fs::path(tmp_));
  WriteFile(copy->folder.path() + "/wc.db-shm", "x");
  copy->folder.Remove();
  ExpectTempEmpty();
  // One byte over the cap is refused and leaves nothing behind.
  auto big = BackupDBFile(tmp_, source, 9);
  ASSERT_FALSE(big.ok());
  ExpectTempEmpty();
}
