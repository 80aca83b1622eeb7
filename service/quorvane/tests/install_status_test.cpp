// getInstallTaskInfo as a stream on a manual clock: one status for a
// finished task, one per poll while installing, the time limit, and the task
// forgotten however the stream ends.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "qv/quorvane/quorvane.h"
#include "qv/testkit/eventually.h"

namespace qv::quorvane {
namespace {

using namespace std::chrono_literals;

class Recording : public StreamHandle<::server::InstallTaskInfoResponse> {
 public:
  bool Send(const ::server::InstallTaskInfoResponse& m) override {
    std::lock_guard lock(mu);
    sent.push_back(m.status());
    return true;
  }
  grpc::ServerContext* Context() override { return &ctx; }
  std::vector<int> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }

  std::mutex mu;  // guards sent
  std::vector<int> sent;
  grpc::ServerContext ctx;
};

class InstallStatusStream : public ::testing::Test {
 protected:
  InstallStatusStream() {
    appmng::UserInstallOptions u;
    u.clock = &clock_;
    installs_ = std::make_shared<appmng::Installs>(appmng::PushOptions{}, u);
    FrontEndHooks h;
    h.installs.clock = &clock_;
    h.installs.installs = [this] { return installs_; };
    q_ = std::make_unique<QuorVane>(std::move(h));
  }
  ~InstallStatusStream() override { q_->Close(); }
  ::server::GetInstallTaskInfoRequest Req(const std::string& key) {
    ::server::GetInstallTaskInfoRequest r;
    r.set_packagekey(key);
    return r;
  }
  appmng::InstallTasks& tasks() { return installs_->user().tasks(); }

  ManualClock clock_{Clock::WallTime(5000s)};
  std::shared_ptr<appmng::Installs> installs_;
  std::unique_ptr<QuorVane> q_;
};

TEST_F(InstallStatusStream, FinishedTaskSendsOneStatusAndIsForgotten) {
  tasks().SetRaw("k", "2_100");
  Recording s;
  EXPECT_TRUE(q_->GetInstallTaskInfo(Req("k"), &s).ok());
  EXPECT_EQ(s.Sent(), std::vector<int>{2});
  EXPECT_FALSE(tasks().Get("k"));
  grpc::Status unknown = q_->GetInstallTaskInfo(Req("k"), &s);
  EXPECT_EQ(unknown.error_message(), "install task not exist");
  EXPECT_EQ(q_->GetInstallTaskInfo(Req(""), &s).error_message(), "Invalid request");
}

TEST_F(InstallStatusStream, InstallingTaskIsPolledUntilItChanges) {
  tasks().SetRaw("k", "0_5000");
  Recording s;
  grpc::Status st;
  std::thread t([&] { st = q_->GetInstallTaskInfo(Req("k"), &s); });
  ASSERT_TRUE(clock_.WaitForSleepers(1, 10s));
  EXPECT_EQ(s.Sent(), std::vector<int>{0});
  // The next poll comes after 2 s, not before.
  clock_.Advance(1900ms);
  ASSERT_TRUE(clock_.WaitForSleepers(1, 10s));
  EXPECT_EQ(s.Sent().size(), 1u);
  tasks().Finish("k", appmng::kInstallFailed);
  clock_.Advance(100ms);
  t.join();
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(s.Sent(), (std::vector<int>{0, 2}));
  EXPECT_FALSE(tasks().Get("k"));
}

TEST_F(InstallStatusStream, GivesUpAfterTheTimeLimit) {
  tasks().SetRaw("k", "0_5000");
  Recording s;
  grpc::Status st;
  std::thread t([&] { st = q_->GetInstallTaskInfo(Req("k"), &s); });
  // Each 2 s brings one more status until 600 s have passed.
  for (size_t sent = 1; sent <= 300; ++sent) {
    ASSERT_TRUE(testkit::Eventually([&] { return s.Sent().size() == sent; }, 10s));
    ASSERT_TRUE(clock_.WaitForSleepers(1, 10s));
    clock_.Advance(2s);
  }
  t.join();
  EXPECT_EQ(st.error_message(), "install timeout");
  EXPECT_EQ(s.Sent().size(), 300u);  // one status every 2 s for 600 s
  EXPECT_FALSE(tasks().Get("k"));
}

TEST(InstallStatusNoService, AnswersTheServiceError) {
  FrontEndHooks h;
  h.installs.installs = [] { return std::shared_ptr<appmng::Installs>(); };
  QuorVane q(std::move(h));
  Recording s;
  ::server::GetInstallTaskInfoRequest r;
  r.set_packagekey("k");
  EXPECT_FALSE(q.GetInstallTaskInfo(r, &s).ok());
  ::server::InstallSoftwareRequest i;
  i.set_packagekey("k");
  i.set_packagepath("/x.pkg");
  ::server::CodeResponse reply;
  EXPECT_TRUE(q.InstallSoftware(nullptr, i, &reply).ok());
  EXPECT_EQ(reply.code(), -7001);
  i.set_packagepath("");
  EXPECT_TRUE(q.InstallSoftware(nullptr, i, &reply).ok());
  EXPECT_EQ(reply.code(), -7003);
  q.Close();
}

}  // namespace
}  // namespace qv::quorvane
