// The service object behind its real unix-socket server, called through the
// generated client stub.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "qs_config/settings.h"
#include "qs_service/server.h"
#include "shield_testing/support.h"

namespace {

namespace fs = std::filesystem;
namespace pb = quorvane::ostralune::shield::v1;
using shield_testing::VdbHttpsServer;

// Each case gets its own run folder, database server and service, while the keys and the database
// come from the suite. SetUp goes in order of need: settings, database server, socket folder,
// listening service, client, then the calls that load and enable the engine.
class StopScanningTest : public shield_testing::PublisherSuite {
 protected:
  void SetUp() override {
    qs_config::Settings s;
    // The database server's certificate and the signed configuration are made at test time, so the
    // service is given the matching public key and authority file.
    s.vdb_public_key = pub_->pubkey();
    s.vdb_ca_file = (pub_->keys() / "ca.pem").string();
    qs_config::SetSettingsForTest(s);
    vdb_ = std::make_unique<VdbHttpsServer>(*pub_);
    fs::create_directories(run_ / "data");
    fs::permissions(run_.path(), fs::perms::owner_all);
    ASSERT_TRUE(server_.Listen((run_ / "data/s.sock").string()).ok());
    // Serve() holds its thread until Stop() is called, so it runs beside the test.
    serve_ = std::thread([this] { server_.Serve(); });
    grpc::ChannelArguments args;
    // -1 lifts the limits; otherwise gRPC refuses a received message above 4 MB by default.
    args.SetMaxSendMessageSize(-1);
    args.SetMaxReceiveMessageSize(-1);
    stub_ = pb::QuorvaneShield::NewStub(
        grpc::CreateCustomChannel("unix://" + (run_ / "data/s.sock").string(), grpc::InsecureChannelCredentials(), args));
    pb::InitAntiVirusRequest init;
    init.set_vdb_srv_address(vdb_->Url());
    init.set_vdb_install_dir((run_ / "vdb").string());
    init.set_quarantine_dir((run_ / "q").string());
    pb::OperationResponse reply;
    // A ClientContext is good for one call only, hence one for each.
    grpc::ClientContext c1, c2;
    ASSERT_TRUE(stub_->InitAntiVirus(&c1, init, &reply).ok());
    google::protobuf::Empty empty;
    ASSERT_TRUE(stub_->EnableAntiVirus(&c2, empty, &reply).ok());
    // An OK call says only that a reply came; whether the engine was enabled is in the reply.
    ASSERT_TRUE(reply.success()) << reply.message();
  }
  // Stop() comes first because join() would wait for ever on a server still running, and
  // destroying an unjoined thread ends the process.
  void TearDown() override {
    server_.Stop();
    serve_.join();
  }
  // Expects only the call itself to work. A stop that gave up waiting still arrives as an OK call
  // with success false, so the caller checks the reply.
  pb::OperationResponse Stop() {
    grpc::ClientContext ctx;
    google::protobuf::Empty empty;
    pb::OperationResponse reply;
    EXPECT_TRUE(stub_->AntiVirusStopScanning(&ctx, empty, &reply).ok());
    return reply;
  }
  // Declared first and so destroyed last, after the servers that use files in it.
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
  // Raising the count by hand stands for a scan that does not end. The counter is reached through
  // the class and not through this server, so Done() must balance it before the test ends.
  scans.Add(1);
  server_.impl().SetStopWaitLimit(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  auto reply = Stop();
  // Ten times the 300 ms limit: wide enough for a slow machine, yet proof that the wait is
  // bounded.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_FALSE(reply.success());
  EXPECT_FALSE(reply.message().empty());
  scans.Done();  // it ends after its file
  EXPECT_TRUE(Stop().success());
}

TEST_F(StopScanningTest, StoppableScanEndsAndLaterScansRun) {
  fs::create_directories(run_ / "many");
  pb::AntiVirusScanFilesRequest req;
  // Many files, so that the scan is still busy when the stop arrives.
  for (int i = 0; i < 3000; ++i) {
    auto p = run_ / "many" / std::to_string(i);
    shield_testing::WriteFile(p, "clean " + std::to_string(i));
    req.add_file_paths(p.string());
  }
  req.set_is_stoppable(true);
  grpc::ClientContext scan_ctx;
  auto reader = stub_->AntiVirusScanFiles(&scan_ctx, req);
  pb::AntiVirusScanResult r;
  // The first result proves that the scan has begun. Without this wait the stop could come first,
  // find nothing running and succeed at once.
  ASSERT_TRUE(reader->Read(&r));
  EXPECT_TRUE(Stop().success());
  int rest = 0;
  while (reader->Read(&r)) ++rest;
  EXPECT_TRUE(reader->Finish().ok());
  // One result was read before the stop and the rest after it. A total of 3000 would mean that the
  // scan ran to its end and the stop did nothing.
  EXPECT_LT(1 + rest, req.file_paths_size());
  // After the stop returned, a new stoppable scan runs to its end.
  pb::AntiVirusScanFilesRequest small;
  // Ten of the same paths again: ten good results show that the earlier stop does not cut off a
  // later scan.
  for (int i = 0; i < 10; ++i) small.add_file_paths(req.file_paths(i));
  small.set_is_stoppable(true);
  grpc::ClientContext ctx2;
  auto reader2 = stub_->AntiVirusScanFiles(&ctx2, small);
  int count = 0;
  while (reader2->Read(&r)) count += r.success() ? 1 : 0;
  EXPECT_TRUE(reader2->Finish().ok());
  EXPECT_EQ(count, 10);
}

// What a user can leave where a scanned file or folder was named: a FIFO (a
// blocking open would wait for ever), links, a device that never ends. None
// is read; the scan ends and the next one goes through.
TEST_F(StopScanningTest, ScansSkipWhatAUserSwapsIn) {
  // Only t/eicar.com is a real file in the scanned folder. The copy in outside can be reached from
  // t through links alone, so a second name in the folder scan would mean that a link was
  // followed.
  fs::create_directories(run_ / "t/sub");
  fs::create_directories(run_ / "outside");
  shield_testing::WriteFile(run_ / "t/eicar.com", shield_testing::kEicar);
  shield_testing::WriteFile(run_ / "outside/eicar.com", shield_testing::kEicar);
  ASSERT_EQ(::mkfifo((run_ / "t/fifo").c_str(), 0600), 0);
  fs::create_symlink(run_ / "outside/eicar.com", run_ / "t/link");
  fs::create_directory_symlink(run_ / "outside", run_ / "t/sub/into-outside");
  fs::create_directory_symlink(run_ / "outside", run_ / "t/up");
  // Anything but a detected file becomes "not detected", so the exact comparisons below also fail
  // on an unexpected clean or failed result.
  auto names = [](auto reader) {
    std::vector<std::string> seen;
    pb::AntiVirusScanResult r;
    while (reader->Read(&r)) seen.push_back(r.success() && !r.is_clean() ? r.file_name() : "not detected");
    EXPECT_TRUE(reader->Finish().ok());
    return seen;
  };
  const std::string eicar = (run_ / "t/eicar.com").string();
  pb::AntiVirusScanFilesRequest files;
  // The real file stands first and again after the entries to skip, so two hits show that the scan
  // went on past them. Seven paths with /dev/zero give two results: the skipped ones report
  // nothing.
  for (const char* p : {"t/eicar.com", "t/fifo", "t/link", "t/up/eicar.com", "t", "t/eicar.com"}) {
    files.add_file_paths((run_ / p).string());
  }
  files.add_file_paths("/dev/zero");
  grpc::ClientContext c1;
  EXPECT_EQ(names(stub_->AntiVirusScanFiles(&c1, files)), (std::vector<std::string>{eicar, eicar}));
  pb::AntiVirusScanDirsRequest dirs;
  dirs.add_dir_paths((run_ / "t").string());
  dirs.add_dir_paths((run_ / "t/up").string());  // a root through a link
  grpc::ClientContext c2;
  EXPECT_EQ(names(stub_->AntiVirusScanDirs(&c2, dirs)), std::vector<std::string>{eicar});
  // Past the engine's size limit: not scanned, and so not clean either.
  shield_testing::WriteFile(run_ / "padded.com", shield_testing::kEicar);
  // Grows the file with zeros to 101 * 1048576 = 105906176 bytes, leaving the test text at its
  // start.
  fs::resize_file(run_ / "padded.com", 101u << 20);
  pb::AntiVirusScanFilesRequest padded;
  padded.add_file_paths((run_ / "padded.com").string());
  grpc::ClientContext c3;
  auto reader = stub_->AntiVirusScanFiles(&c3, padded);
  pb::AntiVirusScanResult r;
  ASSERT_TRUE(reader->Read(&r));
  EXPECT_FALSE(r.success());
  EXPECT_FALSE(r.is_clean());
  EXPECT_NE(r.message().find("not scanned in full"), std::string::npos) << r.message();
  EXPECT_TRUE(reader->Finish().ok());
}

// Files swapped for FIFOs while a folder scan runs: the scan still ends.
TEST_F(StopScanningTest, FolderScanEndsWhenFilesBecomeFifos) {
  fs::create_directories(run_ / "swap");
  for (int i = 0; i < 2000; ++i) shield_testing::WriteFile(run_ / "swap" / std::to_string(i), "clean");
  pb::AntiVirusScanDirsRequest req;
  req.add_dir_paths((run_ / "swap").string());
  grpc::ClientContext ctx;
  auto reader = stub_->AntiVirusScanDirs(&ctx, req);
  pb::AntiVirusScanResult r;
  // Waits for the first result, so that the swapping happens during the scan and not before it.
  ASSERT_TRUE(reader->Read(&r));
  for (int i = 0; i < 2000; ++i) {
    // The FIFO is made under another name and renamed over the file. The rename replaces it in one
    // step, so the path is never missing and the scan meets either the file or the FIFO.
    fs::path file = run_ / "swap" / std::to_string(i), fifo = file.string() + ".fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::rename(fifo, file);
  }
  int results = 1;
  while (reader->Read(&r)) ++results;
  EXPECT_TRUE(reader->Finish().ok());
  // Only an upper bound, since how many files are swapped before the scan reaches them depends on
  // timing.
  EXPECT_LE(results, 2000);
  pb::AntiVirusScanFilesRequest next;
  next.add_file_paths((run_ / "swap-eicar").string());
  shield_testing::WriteFile(run_ / "swap-eicar", shield_testing::kEicar);
  grpc::ClientContext c2;
  auto reader2 = stub_->AntiVirusScanFiles(&c2, next);
  // A detection here shows that the service still works after the swapped files and was not left
  // waiting on a FIFO.
  ASSERT_TRUE(reader2->Read(&r));
  EXPECT_FALSE(r.is_clean());
  EXPECT_TRUE(reader2->Finish().ok());
}

}  // namespace
