// The desktop-client server end to end on loopback, with a real gRPC client.
#include "qv/server/rpc_server.h"

#include <arpa/inet.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "qv/thread.h"

namespace qv::server {
namespace {

constexpr const char* kKey = "00112233445566778899aabbccddeeff";

class FakeFrontEnd : public quorvane::QuorVaneServer {
 public:
  std::atomic<int> status_calls{0};
  grpc::Status GetServiceStatus(grpc::ServerContext*, const ::server::EmptyRequest&,
                                ::server::CodeResponse* reply) override {
    status_calls++;
    reply->set_code(7);
    return grpc::Status::OK;
  }
  grpc::Status GetDeviceRuntimeStats(const ::server::EmptyRequest&,
                                     quorvane::StreamHandle<::server::DeviceRuntimeStats>* s) override {
    for (int i = 0; i < 3; i++) s->Send(::server::DeviceRuntimeStats());
    return grpc::Status::OK;
  }
};

class RpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TokenCheckHooks hooks;
    hooks.logout = [this] { logouts++; };
    check_ = std::make_unique<TokenCheck>(hooks);
    check_->Init(kKey, "alice");
    server_ = std::make_unique<RpcServer>(*check_);
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).ok());
    server_->Publish(&front_);
    serving_ = Thread("rpc-serve", [this] { server_->Serve(); });
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials());
    stub_ = ::server::QuorVane::NewStub(channel_);
  }
  void TearDown() override {
    server_->Stop();
    serving_.Join();
  }

  static void Auth(grpc::ClientContext* ctx, const std::string& user = "alice", const std::string& token = kKey) {
    ctx->AddMetadata("quorvane-user", user);
    ctx->AddMetadata("quorvane-token", token);
  }

  std::atomic<int> logouts{0};
  FakeFrontEnd front_;
  std::unique_ptr<TokenCheck> check_;
  std::unique_ptr<RpcServer> server_;
  Thread serving_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::server::QuorVane::Stub> stub_;
};

TEST_F(RpcServerTest, RefusalsAndAcceptance) {
  ::server::EmptyRequest req;
  ::server::CodeResponse rep;
  {
    grpc::ClientContext ctx;
    auto s = stub_->getServiceStatus(&ctx, req, &rep);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), "missing metadata");
  }
  {
    grpc::ClientContext ctx;
    Auth(&ctx, "alice", "wrong");
    auto s = stub_->getServiceStatus(&ctx, req, &rep);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(s.error_message(), "invalid token");
  }
  {
    grpc::ClientContext ctx;
    Auth(&ctx);
    auto s = stub_->getServiceStatus(&ctx, req, &rep);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(rep.code(), 7);
  }
  {
    grpc::ClientContext ctx;
    Auth(&ctx);
    auto s = stub_->getVpnStatus(&ctx, req, new ::server::VpnStatusResponse);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  EXPECT_EQ(front_.status_calls, 1);
}

TEST_F(RpcServerTest, StreamsAreCheckedAndServed) {
  {
    grpc::ClientContext ctx;
    auto reader = stub_->getDeviceRuntimeStats(&ctx, ::server::EmptyRequest());
    ::server::DeviceRuntimeStats m;
    EXPECT_FALSE(reader->Read(&m));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  grpc::ClientContext ctx;
  Auth(&ctx);
  auto reader = stub_->getDeviceRuntimeStats(&ctx, ::server::EmptyRequest());
  ::server::DeviceRuntimeStats m;
  int n = 0;
  while (reader->Read(&m)) n++;
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(n, 3);
}

TEST_F(RpcServerTest, UndecodableRequestIsInternal) {
  grpc::GenericStub generic(channel_);
  grpc::ClientContext ctx;
  Auth(&ctx);
  const char junk[] = "\x0a\xff\xff\xff\xff\xff";  // length runs past the end
  grpc::Slice slice(junk, sizeof junk - 1);
  grpc::ByteBuffer req(&slice, 1), rep;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  generic.UnaryCall(&ctx, "/server.QuorVane/setDomain", grpc::StubOptions(), &req, &rep, [&](grpc::Status s) {
    std::lock_guard lock(mu);
    status = s;
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
}

TEST_F(RpcServerTest, ManyCallsNamingNewUserLogOutOnce) {
  {
    std::vector<Thread> ts;
    for (int i = 0; i < 50; i++)
      ts.emplace_back("rpc-caller", [&] {
        grpc::ClientContext ctx;
        Auth(&ctx, "bob");
        ::server::CodeResponse rep;
        EXPECT_TRUE(stub_->getServiceStatus(&ctx, ::server::EmptyRequest(), &rep).ok());
      });
  }
  EXPECT_EQ(logouts, 1);
  EXPECT_EQ(check_->CurrentUser(), "bob");
}

TEST_F(RpcServerTest, ReflectionListsTheServiceBehindTheCheck) {
  namespace rpb = grpc::reflection::v1alpha;
  auto stub = rpb::ServerReflection::NewStub(channel_);
  {
    grpc::ClientContext ctx;
    auto rw = stub->ServerReflectionInfo(&ctx);
    rpb::ServerReflectionRequest req;
    req.set_list_services("*");
    rw->Write(req);
    rw->WritesDone();
    rpb::ServerReflectionResponse resp;
    EXPECT_FALSE(rw->Read(&resp));
    EXPECT_EQ(rw->Finish().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  grpc::ClientContext ctx;
  Auth(&ctx);
  auto rw = stub->ServerReflectionInfo(&ctx);
  rpb::ServerReflectionRequest req;
  req.set_list_services("*");
  ASSERT_TRUE(rw->Write(req));
  rpb::ServerReflectionResponse resp;
  ASSERT_TRUE(rw->Read(&resp));
  ASSERT_TRUE(resp.has_list_services_response());
  EXPECT_EQ(resp.list_services_response().service(0).name(), "server.QuorVane");
  req.set_file_containing_symbol("server.QuorVane");
  ASSERT_TRUE(rw->Write(req));
  ASSERT_TRUE(rw->Read(&resp));
  ASSERT_TRUE(resp.has_file_descriptor_response());
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(resp.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(file.name(), "proto/quorvane.proto");
  ASSERT_EQ(file.service_size(), 1);
  EXPECT_EQ(file.service(0).method_size(), 41);
  rw->WritesDone();
  EXPECT_TRUE(rw->Finish().ok());
}

TEST(RpcServerListen, PortTakenIsReported) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  TokenCheck check({});
  RpcServer server(check);
  Error e = server.Listen("127.0.0.1", port);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.Text(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  ::close(fd);
}

}  // namespace
}  // namespace qv::server
