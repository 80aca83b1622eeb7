// The desktop-client server end to end on loopback, with a real gRPC client.
#include "qv/server/rpc_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "qv/testkit/silent_listener.h"
#include "qv/thread.h"

namespace qv::server {
namespace {

using LoopbackListener = testkit::SilentListener;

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
  void SetUp() override { Start({}); }
  void Start(ServerLimits limits) {
    TokenCheckHooks hooks;
    hooks.logout = [this] { logouts++; };
    // Callers here run as root, but for the connections a test gave to
    // another account by their port.
    hooks.peer_uid = [this](const std::string& peer) -> std::optional<uid_t> {
      std::lock_guard lock(accounts_mu_);
      auto it = accounts_.find(peer.substr(peer.rfind(':') + 1));
      return it == accounts_.end() ? 0 : it->second;
    };
    hooks.user_name = [](uid_t uid) { return uid == kAlice ? std::string("alice") : std::string(); };
    hooks.console_user = [] { return std::string("alice"); };
    check_ = std::make_unique<TokenCheck>(hooks);
    check_->Init(kKey, "alice");
    server_ = std::make_unique<RpcServer>(*check_, limits);
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).ok());
    server_->Publish(&front_);
    serving_ = Thread("rpc-serve", [this] { serve_error_ = server_->Serve(); });
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials());
    stub_ = ::server::QuorVane::NewStub(channel_);
  }
  void TearDown() override {
    if (!server_) return;
    server_->Stop();
    serving_.Join();
  }
  void Restart(ServerLimits limits) {
    TearDown();
    Start(limits);
  }

  // A channel over one connection of its own, owned by `account`.
  std::shared_ptr<grpc::Channel> ChannelAs(uid_t account) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(server_->Port()));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    {
      std::lock_guard lock(accounts_mu_);
      accounts_[std::to_string(ntohs(local.sin_port))] = account;
    }
    return grpc::CreateInsecureChannelFromFd("", fd);
  }

 public:
  static void Auth(grpc::ClientContext* ctx, const std::string& user = "alice", const std::string& token = kKey) {
    ctx->AddMetadata("quorvane-user", user);
    ctx->AddMetadata("quorvane-token", token);
  }

 protected:
  static constexpr uid_t kAlice = 501;  // the console user's account
  std::atomic<int> logouts{0};
  std::mutex accounts_mu_;  // guards accounts_
  std::map<std::string, uid_t> accounts_;  // client port -> owner
  FakeFrontEnd front_;
  std::unique_ptr<TokenCheck> check_;
  std::unique_ptr<RpcServer> server_;
  Thread serving_;
  Error serve_error_;  // written by serving_ until it is joined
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

// The listening socket of this process on `port`, found among its
// descriptors; -1 when none.
int ListenerFd(int port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port)
      return fd;
  }
  return -1;
}

// A listener that breaks under the server ends serving with the reason (the
// service then ends and is started again), instead of a server that stays
// up and answers no one.
TEST_F(RpcServerTest, BrokenListenerEndsServingWithItsError) {
  int fd = ListenerFd(server_->Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  serving_.Join();
  EXPECT_EQ(serve_error_.Text(), "accept: invalid argument");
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

// --- The front door's limits, with real sockets and short timings. ---

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kEmptySettings("\0\0\0\4\0\0\0\0\0", 9);

// A raw TCP connection to the server that sends `first` (nothing when
// empty); -1 when no descriptor or connection could be had.
int RawConnect(int port, std::string_view first = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (!first.empty() && ::send(fd, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size()))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server closes `fd` within `limit`; frames it sends first
// (SETTINGS, GOAWAY) are read and dropped.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) return false;
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
}

int OpenDescriptors() {
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) n++;
  return n;
}

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

class FrontDoorTest : public RpcServerTest {
 protected:
  void SetUp() override {}

  // A unary call, tried until it is answered or 5 s have passed.
  bool AnsweredSoon() {
    for (int i = 0; i < 50; i++) {
      grpc::ClientContext ctx;
      Auth(&ctx);
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
      ::server::CodeResponse rep;
      if (stub_->getServiceStatus(&ctx, ::server::EmptyRequest(), &rep).ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

TEST_F(FrontDoorTest, HandshakeDeadlineClosesPrefaceOnlyConnections) {
  Start({.handshake = std::chrono::milliseconds(300)});
  std::vector<int> stalled;
  for (int i = 0; i < 5; i++) stalled.push_back(RawConnect(server_->Port(), kPreface));
  int settled = RawConnect(server_->Port(), std::string(kPreface) + std::string(kEmptySettings));
  for (int fd : stalled) {
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ClosedWithin(fd, std::chrono::seconds(10)));
    ::close(fd);
  }
  // A connection that finished its handshake stays.
  EXPECT_FALSE(ClosedWithin(settled, std::chrono::milliseconds(0)));
  ::close(settled);
  EXPECT_TRUE(AnsweredSoon());
}

TEST_F(FrontDoorTest, IdleConnectionsAreClosed) {
  Start({.idle = std::chrono::milliseconds(500)});
  int fd = RawConnect(server_->Port(), std::string(kPreface) + std::string(kEmptySettings));
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ClosedWithin(fd, std::chrono::seconds(10)));
  ::close(fd);
}

TEST_F(FrontDoorTest, ConnectionCap) {
  Start({.max_connections = 4});
  std::vector<int> held;
  for (int i = 0; i < 4; i++) held.push_back(RawConnect(server_->Port(), std::string(kPreface) + std::string(kEmptySettings)));
  int extra = RawConnect(server_->Port(), kPreface);
  EXPECT_TRUE(ClosedWithin(extra, std::chrono::seconds(5)));
  ::close(extra);
  for (int fd : held) {
    EXPECT_FALSE(ClosedWithin(fd, std::chrono::milliseconds(0)));
    ::close(fd);
  }
  // Once they are gone, there is room again.
  EXPECT_TRUE(AnsweredSoon());
}

// With the descriptor table full, the accept loop sheds waiting connections
// and rests instead of spinning; calls are answered once descriptors return.
TEST_F(FrontDoorTest, FullDescriptorTableIdlesTheAcceptLoop) {
  Start({});
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(OpenDescriptors()) + 60;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int i = 0; i < 200; i++) {
    int fd = RawConnect(server_->Port());
    if (fd < 0) break;
    held.push_back(fd);
  }
  // Some connections now wait in the queue that cannot be accepted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ::getrusage(RUSAGE_SELF, &after);
  auto cpu = [](const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  double used = cpu(after) - cpu(before);
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_LT(held.size(), 200u);
  EXPECT_LT(used, 0.3) << "CPU seconds in one second with the table full";
  EXPECT_TRUE(AnsweredSoon());
}

// Stream calls on one channel that never send their request, each holding
// a stream of the server until cancelled.
class StalledStreams {
 public:
  StalledStreams(const std::shared_ptr<grpc::Channel>& channel, int n) : generic_(channel), status_(n) {
    for (int i = 0; i < n; i++) {
      ctxs_.push_back(std::make_unique<grpc::ClientContext>());
      RpcServerTest::Auth(ctxs_.back().get());
      calls_.push_back(generic_.PrepareCall(ctxs_.back().get(), "/server.QuorVane/getDeviceRuntimeStats", &cq_));
      calls_.back()->StartCall(reinterpret_cast<void*>(static_cast<intptr_t>(i)));
      calls_.back()->Finish(&status_[i], reinterpret_cast<void*>(static_cast<intptr_t>(100 + i)));
    }
  }
  // Waits for `count` calls to be refused (the refused finish by
  // themselves), each with "too many streams"; how many were.
  int Refused(int count) {
    void* tag;
    bool ok;
    while (finished_ < count && cq_.AsyncNext(&tag, &ok, until_) == grpc::CompletionQueue::GOT_EVENT) {
      auto t = reinterpret_cast<intptr_t>(tag);
      if (t >= 100) {
        EXPECT_EQ(status_[t - 100].error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
        EXPECT_EQ(status_[t - 100].error_message(), "too many streams");
        finished_++;
      }
    }
    return finished_;
  }
  // Cancels the held ones and waits for every call to finish.
  ~StalledStreams() {
    for (auto& c : ctxs_) c->TryCancel();
    void* tag;
    bool ok;
    while (finished_ < static_cast<int>(ctxs_.size()) && cq_.AsyncNext(&tag, &ok, until_) == grpc::CompletionQueue::GOT_EVENT) {
      if (reinterpret_cast<intptr_t>(tag) >= 100) finished_++;
    }
    cq_.Shutdown();
    while (cq_.Next(&tag, &ok)) {
    }
  }

 private:
  grpc::GenericStub generic_;
  grpc::CompletionQueue cq_;
  std::vector<std::unique_ptr<grpc::ClientContext>> ctxs_;
  std::vector<std::unique_ptr<grpc::GenericClientAsyncReaderWriter>> calls_;
  std::vector<grpc::Status> status_;
  int finished_ = 0;
  const std::chrono::system_clock::time_point until_ = std::chrono::system_clock::now() + std::chrono::seconds(10);
};

// Streams of one account that never send their request stop at that
// account's share: the console user's own streams are still served.
TEST_F(FrontDoorTest, OneAccountsStalledStreamsLeaveStreamsForAnother) {
  Start({.max_threads = 32, .max_stream_calls = 8, .max_stream_calls_per_account = 4});
  ASSERT_TRUE(AnsweredSoon());
  constexpr int kStalled = 10;
  StalledStreams stalled(channel_, kStalled);
  EXPECT_EQ(stalled.Refused(kStalled - 4), kStalled - 4);
  auto stub = ::server::QuorVane::NewStub(ChannelAs(kAlice));
  grpc::ClientContext ctx;
  Auth(&ctx);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto reader = stub->getDeviceRuntimeStats(&ctx, ::server::EmptyRequest());
  ::server::DeviceRuntimeStats msg;
  int got = 0;
  while (reader->Read(&msg)) got++;
  grpc::Status s = reader->Finish();
  EXPECT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(got, 3);
}

// Stream calls that never send their request hold a thread each: past the
// stream cap they are refused, and unary calls keep being answered.
TEST_F(FrontDoorTest, StalledStreamsLeaveThreadsForOtherCalls) {
  Start({.max_threads = 16, .max_stream_calls = 3});
  ASSERT_TRUE(AnsweredSoon());
  int threads_before = ThreadCount();
  constexpr int kStalled = 8;
  StalledStreams stalled(channel_, kStalled);
  EXPECT_EQ(stalled.Refused(kStalled - 3), kStalled - 3);
  std::vector<Thread> ts;
  std::atomic<int> answered{0};
  for (int i = 0; i < 10; i++)
    ts.emplace_back("rpc-caller", [&] {
      if (AnsweredSoon()) answered++;
    });
  for (auto& t : ts) t.Join();
  EXPECT_EQ(answered, 10);
  EXPECT_LT(ThreadCount() - threads_before, 16);
}

TEST(RpcServerListen, PortTakenIsReported) {
  LoopbackListener taken;
  ASSERT_TRUE(taken.ok);
  int port = taken.port;
  TokenCheck check({});
  RpcServer server(check);
  Error e = server.Listen("127.0.0.1", port);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.Text(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

}  // namespace
}  // namespace qv::server
