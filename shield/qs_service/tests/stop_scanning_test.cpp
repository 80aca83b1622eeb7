// The service object behind its real unix-socket server, called through the
// generated client stub.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <thread>

#include "qs_config/settings.h"
#include "qs_service/server.h"
#include "shield_testing/support.h"

namespace {

namespace fs = std::filesystem;
namespace pb = quorvane::ostralune::shield::v1;
using shield_testing::VdbHttpsServer;

class StopScanningTest : public shield_testing::PublisherSuite {
 protected:
  void SetUp() override {
    qs_config::Settings s;
    s.vdb_public_key = pub_->pubkey();
    s.vdb_ca_file = (pub_->keys() / "ca.pem").string();
    qs_config::SetSettingsForTest(s);
    vdb_ = std::make_unique<VdbHttpsServer>(*pub_);
    fs::create_directories(run_ / "data");
    fs::permissions(run_.path(), fs::perms::owner_all);
    ASSERT_TRUE(server_.Listen((run_ / "data/s.sock").string()).ok());
    serve_ = std::thread([this] { server_.Serve(); });
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(-1);
    args.SetMaxReceiveMessageSize(-1);
    stub_ = pb::QuorvaneShield::NewStub(
        grpc::CreateCustomChannel("unix://" + (run_ / "data/s.sock").string(), grpc::InsecureChannelCredentials(), args));
    pb::InitAntiVirusRequest init;
    init.set_vdb_srv_address(vdb_->Url());
    init.set_vdb_install_dir((run_ / "vdb").string());
    init.set_quarantine_dir((run_ / "q").string());
    pb::OperationResponse reply;
    grpc::ClientContext c1, c2;
    ASSERT_TRUE(stub_->InitAntiVirus(&c1, init, &reply).ok());
    google::protobuf::Empty empty;
    ASSERT_TRUE(stub_->EnableAntiVirus(&c2, empty, &reply).ok());
    ASSERT_TRUE(reply.success()) << reply.message();
  }
  void TearDown() override {
    server_.Stop();
    serve_.join();
  }
  pb::OperationResponse Stop() {
    grpc::ClientContext ctx;
    google::protobuf::Empty empty;
    pb::OperationResponse reply;
    EXPECT_TRUE(stub_->AntiVirusStopScanning(&ctx, empty, &reply).ok());
    return reply;
  }
  shield_testing::TempDir run_;
  std::unique_ptr<VdbHttpsServer> vdb_;
  qs_service::ShieldServer server_;
  std::thread serve_;
  std::unique_ptr<pb::QuorvaneShield::Stub> stub_;
};

TEST_F(StopScanningTest, StopWaitsForAStuckScanOnlyUpToItsLimit) {
  EXPECT_TRUE(Stop().success());  // nothing running: at once
  // A stoppable scan stuck in one file (say, on a hung network share).
  auto& scans = qs_service::QuorvaneShieldImpl::StoppableScansForTest();
  scans.Add(1);
  server_.impl().SetStopWaitLimit(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  auto reply = Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_FALSE(reply.success());
  EXPECT_FALSE(reply.message().empty());
  scans.Done();  // it ends after its file
  EXPECT_TRUE(Stop().success());
}

TEST_F(StopScanningTest, StoppableScanEndsAndLaterScansRun) {
  fs::create_directories(run_ / "many");
  pb::AntiVirusScanFilesRequest req;
  for (int i = 0; i < 3000; ++i) {
    auto p = run_ / "many" / std::to_string(i);
    shield_testing::WriteFile(p, "clean " + std::to_string(i));
    req.add_file_paths(p.string());
  }
  req.set_is_stoppable(true);
  grpc::ClientContext scan_ctx;
  auto reader = stub_->AntiVirusScanFiles(&scan_ctx, req);
  pb::AntiVirusScanResult r;
  ASSERT_TRUE(reader->Read(&r));
  EXPECT_TRUE(Stop().success());
  int rest = 0;
  while (reader->Read(&r)) ++rest;
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_LT(1 + rest, req.file_paths_size());
  // After the stop returned, a new stoppable scan runs to its end.
  pb::AntiVirusScanFilesRequest small;
  for (int i = 0; i < 10; ++i) small.add_file_paths(req.file_paths(i));
  small.set_is_stoppable(true);
  grpc::ClientContext ctx2;
  auto reader2 = stub_->AntiVirusScanFiles(&ctx2, small);
  int count = 0;
  while (reader2->Read(&r)) count += r.success() ? 1 : 0;
  EXPECT_TRUE(reader2->Finish().ok());
  EXPECT_EQ(count, 10);
}

}  // namespace
