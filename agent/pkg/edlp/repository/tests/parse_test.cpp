// Remote parsing, the include scan, log redaction and the cache form.
#include <gtest/gtest.h>

#include "qv/agent/edlp/repository/repository.h"

using namespace qv::agent::edlp::repository;

namespace {

struct RemoteCase {
  const char* remote;
  const char* server;  // nullptr: refused
  const char* project;
  const char* repo_path;
};

void ExpectParses(const RemoteCase& c, const qv::Result<RemoteParts>& r) {
  if (c.server == nullptr) {
    ASSERT_FALSE(r.ok()) << r->ServerAddress << " / " << r->ProjectName;
    EXPECT_TRUE(r.error().Is(ErrorRemoteUrlParseError()));
    EXPECT_EQ(r.error().Text(), "cannot parse repo remote path");
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->ServerAddress, c.server);
  EXPECT_EQ(r->ProjectName, c.project);
  EXPECT_EQ(r->RepoPath, c.repo_path);
}

}  // namespace

TEST(RepositoryRemote, GitRemotes) {
  const RemoteCase cases[] = {
      {"git@srv:grp/app.git", "srv", "grp/app", "git@srv:grp/app.git"},
      {"git@srv:grp/app", "srv", "grp/app", "git@srv:grp/app.git"},
      {"git@srv:grp/app.git.git", "srv", "grp/app.git", "git@srv:grp/app.git.git"},
      // the server ends at the first ":"
      {"git@srv:22:grp/app.git", "srv", "22:grp/app", "git@srv:22:grp/app.git"},
      {"https://user@srv:8443/grp/app.git", "srv:8443", "grp/app", "git@srv:8443:grp/app.git"},
      {"http://srv/grp/sub/app", "srv", "grp/sub/app", "git@srv:grp/sub/app.git"},
      // the user part ends at the last "@" that still lets the pattern match
      {"https://u:p@ss@srv/x.git", "srv", "x", "git@srv:x.git"},
      {"https://srv/grp@x/app", "x", "app", "git@x:app.git"},
      {"https://srv/grp/app.git/", "srv", "grp/app.git/", "git@srv:grp/app.git/.git"},
      {"https://srv", nullptr, nullptr, nullptr},
      {"https://srv/", nullptr, nullptr, nullptr},
      {"https:///grp/app", nullptr, nullptr, nullptr},
      {"git@:grp/app", nullptr, nullptr, nullptr},
      {"git@srv:", nullptr, nullptr, nullptr},
      {"git@srv:.git", nullptr, nullptr, nullptr},
      {"ssh://srv/grp/app.git", nullptr, nullptr, nullptr},
      {"GIT@srv:grp/app", nullptr, nullptr, nullptr},
      {"HTTPS://srv/grp/app", nullptr, nullptr, nullptr},
      {"https://srv/grp\n/app", nullptr, nullptr, nullptr},
      {"/srv/grp/app.git", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    ExpectParses(c, ParseGitRemotePath(c.remote));
  }
}

TEST(RepositoryRemote, SubversionRoots) {
  const RemoteCase cases[] = {
      {"svn+ssh://user@srv/repos/app", "srv", "repos/app", "svn://srv/repos/app"},
      {"svn://127.0.0.1:3690/repo", "127.0.0.1:3690", "repo", "svn://127.0.0.1:3690/repo"},
      {"https://srv/svn/app", "srv", "svn/app", "svn://srv/svn/app"},
      // the first path component counts as the server
      {"file:///var/svn/app", "var", "svn/app", "svn://var/svn/app"},
      {"svn://srv/app.git", "srv", "app.git", "svn://srv/app.git"},
      {"file:///app", nullptr, nullptr, nullptr},
      {"svnx://srv/app", nullptr, nullptr, nullptr},
      {"http://srv", nullptr, nullptr, nullptr},
      {"git@srv:grp/app", nullptr, nullptr, nullptr},
      {"SVN://srv/app", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    ExpectParses(c, ParseSvnRemotePath(c.remote));
  }
}

TEST(RepositoryRemote, LogLinesNeverCarryTheUserPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:tok3n@srv/grp/app.git", "https://***@srv/grp/app.git"},
      {"https://u:p/w@srv/x", "https://***@srv/x"},
      {"svn+ssh://alice@srv/repos", "svn+ssh://***@srv/repos"},
      {"https://srv/grp/app.git", "https://srv/grp/app.git"},
      {"git@srv:grp/app.git", "git@srv:grp/app.git"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactRemote(in), want) << in;
}

TEST(RepositoryIncludeScan, AnyIncludeSectionInAnyCaseIsFound) {
  const std::pair<const char*, bool> cases[] = {
      {"[include]\n\tpath = /etc/x\n", true},
      {"[includeIf \"gitdir:~/w/\"]\n\tpath = x\n", true},
      {"[INCLUDE]\npath=x", true},
      {"[IncludeIF \"onbranch:main\"]", true},
      {"[ include ]", true},
      {"[\tInclude.path]", true},
      {"[core]\n[include]", true},
      // errs on the side of refusing
      {"# [include] in a comment", true},
      {"[remote \"origin\"]\n\turl = https://srv/[include]\n", true},
      {"[remote \"origin\"]\n\turl = git@srv:grp/include.git\n", false},
      {"[user]\n\tname = include\n", false},
      {"[inc lude]", false},
      {"[includ", false},
      {"[", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(HasIncludeSection(text), want) << text;
}

TEST(RepositoryRecord, StoredFormHasSevenTextsInFieldOrderAndNoTags) {
  Repository r{"git@srv:grp/app.git", "/work/a<b>", "grp/app", "srv", "a@x", "Ann", "git", {"t1"}};
  std::string json = RepositoryToJson(r);
  EXPECT_EQ(json,
            R"({"repo_path":"git@srv:grp/app.git","local_path":"/work/a\u003cb\u003e","project_name":"grp/app",)"
            R"("repo_server_address":"srv","user_email":"a@x","user_name":"Ann","repo_type":"git"})");
  auto back = RepositoryFromJson(json);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->LocalPath, "/work/a<b>");
  EXPECT_EQ(back->RepoType, "git");
  EXPECT_TRUE(back->Tags.empty());
}

TEST(RepositoryRecord, DecodingTable) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"local_path":"/w"})", true},  // missing keys stay empty
      {R"({"local_path":"/w","extra":1})", true},
      {R"({"local_path":7})", false},
      {R"(["/w"])", false},
      {"not json", false},
      {"{\"local_path\":\"\xff\"}", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(RepositoryFromJson(text).ok(), ok) << text;
}

TEST(RepositoryRecord, ServerAddressMatch) {
  Repository r;
  r.RepoServerAddress = "srv";
  EXPECT_TRUE(r.MatchServerWithAddress("srv"));
  EXPECT_FALSE(r.MatchServerWithAddress("srv:22"));
  EXPECT_FALSE(r.MatchServerWithAddress("SRV"));
  r.RepoServerAddress = "";
  EXPECT_FALSE(r.MatchServerWithAddress(""));
}
