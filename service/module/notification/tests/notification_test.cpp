#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "qv/console/console.h"
#include "qv/fakemac/fakemac.h"
#include "qv/helper/file.h"
#include "qv/notification/notification.h"
#include "qv/paths.h"
#include "qv/testkit/temp_dir.h"

namespace qv::notification {
namespace {

class NotificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    SetSystemRoot(root_.path());
    auto fake = fakemac::FakeTools::Install();
    ASSERT_TRUE(fake.ok()) << fake.error().Text();
    tools_ = std::move(*fake);
    ASSERT_TRUE(tools_->PassThrough("sudo").ok());
    std::filesystem::create_directories(root_.path() + "/dev");
    std::ofstream(root_.path() + "/dev/console").close();
    // The fake desktop client records its arguments.
    std::string client = SystemPath(kDesktopClient);
    std::filesystem::create_directories(std::filesystem::path(client).parent_path());
    std::ofstream(client) << "#!/bin/sh\necho \"$@\" >> " << root_.path() << "/client.log\n";
    ::chmod(client.c_str(), 0755);
  }
  void TearDown() override { SetSystemRoot(""); }
  std::vector<std::string> Launches() {
    auto text = helper::ReadFile(root_.path() + "/client.log");
    std::vector<std::string> out;
    if (!text.ok()) return out;
    size_t start = 0;
    for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(text->substr(start, nl - start));
    return out;
  }
  testkit::TempDir root_{"qv-notify"};
  std::unique_ptr<fakemac::FakeTools> tools_;
};

TEST_F(NotificationTest, PushLaunchesTheClientAsTheConsoleOwnerAndGetHandsOutOnce) {
  Center c;
  PushResult a = c.Push("{\"title\":\"t\"}");
  ASSERT_TRUE(a.err.ok()) << a.err.Text();
  EXPECT_TRUE(std::regex_match(a.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << a.id;
  auto calls = tools_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool, "sudo");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-u", *console::Owner(), SystemPath(kDesktopClient),
                                                     "server=quorvane-service", "notice_id=" + a.id}));
  EXPECT_EQ(Launches(), std::vector<std::string>{"server=quorvane-service notice_id=" + a.id});
  EXPECT_EQ(c.Get(a.id), "{\"title\":\"t\"}");
  EXPECT_FALSE(c.Get(a.id).has_value());

  PushResult b = c.Push("{\"title\":\"t\"}");
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(Launches().size(), 2u);
}

TEST_F(NotificationTest, TestEntriesStayAndUnknownTestIdsChangeNothing) {
  Center c;
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(c.Get("test-push"), R"({"type":"push","id":"2","title":"强通知","content":"通知内容","status":"warn"})");
  EXPECT_FALSE(c.Get("test-other").has_value());
  EXPECT_TRUE(c.Get("test-system").has_value());
}

TEST_F(NotificationTest, WithoutAUserThePayloadIsKeptAndNothingRuns) {
  Center c;
  c.SetUserLookupForTest([]() -> Result<std::string> { return Error("no console user"); });
  PushResult r = c.Push("p");
  EXPECT_EQ(r.err.Text(), "no console user");
  EXPECT_FALSE(r.id.empty());
  EXPECT_TRUE(tools_->Calls().empty());
  EXPECT_EQ(c.Get(r.id), "p");
}

TEST_F(NotificationTest, AFailingClientIsReportedAndThePayloadStays) {
  std::ofstream(SystemPath(kDesktopClient)) << "#!/bin/sh\nexit 3\n";
  Center c;
  PushResult r = c.Push("p");
  EXPECT_EQ(r.err.Text(), "exit status 3");
  EXPECT_EQ(c.Get(r.id), "p");
}

// The management server decides what is pushed; what the centre keeps stays bounded.
TEST_F(NotificationTest, KeptNoticesAreBoundedInSizeNumberAndAge) {
  ManualClock clock;
  Center c(CenterOptions{&clock, 3, 100, std::chrono::seconds(60)});
  c.SetUserLookupForTest([]() -> Result<std::string> { return Error("no console user"); });
  struct Case {
    size_t size;
    bool kept;
  };
  for (Case k : {Case{0, true}, Case{100, true}, Case{101, false}, Case{512 * 1024, false}}) {
    SCOPED_TRACE(k.size);
    PushResult r = c.Push(std::string(k.size, 'p'));
    EXPECT_EQ(r.id.empty(), !k.kept);
    if (k.kept) {
      EXPECT_EQ(c.Get(r.id), std::string(k.size, 'p'));
    } else {
      EXPECT_EQ(r.err.Text(), "notice of " + std::to_string(k.size) + " bytes is over the limit of 100");
    }
  }
  // Past three, the oldest go first.
  std::vector<std::string> ids;
  for (int i = 0; i < 5; i++) ids.push_back(c.Push("n" + std::to_string(i)).id);
  EXPECT_FALSE(c.Get(ids[0]).has_value());
  EXPECT_FALSE(c.Get(ids[1]).has_value());
  EXPECT_EQ(c.Get(ids[4]), "n4");
  // Not fetched within a minute: forgotten, whether or not a push came since.
  std::string late = c.Push("late").id;
  clock.Advance(std::chrono::seconds(59));
  std::string later = c.Push("later").id;
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(c.Get(ids[2]).has_value());
  EXPECT_FALSE(c.Get(late).has_value());
  EXPECT_EQ(c.Get(later), "later");
  // The test notices are outside every bound.
  clock.Advance(std::chrono::hours(24));
  for (int i = 0; i < 5; i++) (void)c.Push("x");
  EXPECT_TRUE(c.Get("test-system").has_value());
  EXPECT_TRUE(tools_->Calls().empty());
}

}  // namespace
}  // namespace qv::notification
