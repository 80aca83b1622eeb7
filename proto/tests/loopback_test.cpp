// The generated service on a real gRPC server on loopback, driven by the
// generated stub, by raw paths and by the Python test client.
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/quorvane.grpc.pb.h"
#include "test_util.h"

namespace {

using namespace qv::prototest;
using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

// The one token the fake service accepts. WithToken sends it by default, and the Python client
// gets it as a flag or from a file.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// Metadata values are not null-terminated, so the string is built from pointer and length. A
// missing key and an empty value both come back as "".
std::string FirstValue(const ServerContext* ctx, const std::string& key) {
  auto it = ctx->client_metadata().find(key);
  return it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size());
}

// Stands in for the service's token check, just enough to see what the
// client sends and how it reports refusals.
Status CheckCaller(const ServerContext* ctx) {
  const auto& md = ctx->client_metadata();
  // Only a call with neither key gets this status. With a user but no token it falls through to
  // the comparison below, where "" differs from kKey and the answer is UNAUTHENTICATED.
  if (md.find("quorvane-user") == md.end() && md.find("quorvane-token") == md.end()) {
    return Status(StatusCode::INVALID_ARGUMENT, "missing metadata");
  }
  if (FirstValue(ctx, "quorvane-token") != kKey) {
    return Status(StatusCode::UNAUTHENTICATED, "invalid token");
  }
  return Status::OK;
}

// Overrides just the methods the tests need; the others keep the generated default, which answers
// UNIMPLEMENTED. Replies are built from the request and metadata so a test can see from the reply
// what arrived.
class FakeQuorVane final : public server::QuorVane::Service {
 public:
  Status setDomain(ServerContext* ctx, const server::SetDomainRequest* req,
                   server::CodeResponse* reply) override {
    if (Status s = CheckCaller(ctx); !s.ok()) return s;
    reply->set_message("domain " + req->domain() + " for " + FirstValue(ctx, "quorvane-user"));
    return Status::OK;
  }

  Status connectVpn(ServerContext* ctx, const server::ConnectVpnRequest* req,
                    server::CodeResponse* reply) override {
    if (Status s = CheckCaller(ctx); !s.ok()) return s;
    // Packs both numbers into one code so a single value proves both were decoded: server 2 with
    // mode 1 gives 21.
    reply->set_code(req->server() * 10 + req->mode());
    reply->set_message(req->otp() + "/" + req->zone());
    return Status::OK;
  }

  Status getVpnList(ServerContext* ctx, const server::EmptyRequest*,
                    server::VpnListResponse* reply) override {
    if (Status s = CheckCaller(ctx); !s.ok()) return s;
    // Each list gets one entry with a different field set, so the two cannot be mixed up. The
    // non-ASCII name checks that text passes through the client unescaped.
    reply->add_splitlist()->set_displayname("办公网");
    reply->add_fulllist()->set_id(2);
    return Status::OK;
  }

  Status getDeviceRuntimeStats(ServerContext* ctx, const server::EmptyRequest*,
                               grpc::ServerWriter<server::DeviceRuntimeStats>* writer) override {
    if (Status s = CheckCaller(ctx); !s.ok()) return s;
    // The first pair is all zero on purpose, to produce a message with no bytes. The other values
    // are exact in binary floating point, so tests may compare them with ==.
    for (auto [cpu, mem] : std::vector<std::pair<float, float>>{{0, 0}, {12.5f, 0.25f}, {50, 75}}) {
      server::DeviceRuntimeStats stats;
      stats.set_cpupercent(cpu);
      stats.set_mempercent(mem);
      // Write returns false once the stream is broken, and further writes would be pointless.
      if (!writer->Write(stats)) break;
    }
    return Status::OK;
  }

  Status startNetworkDiagnose(ServerContext* ctx, const server::DiagnoseRequest* req,
                              grpc::ServerWriter<server::DiagnoseItemInfo>* writer) override {
    if (Status s = CheckCaller(ctx); !s.ok()) return s;
    server::DiagnoseItemInfo item;
    item.set_id("dns");
    item.set_data(req->url());
    writer->Write(item);
    // Ends with an error after one item was sent, so the client has to deliver the item and still
    // report the failure.
    return Status(StatusCode::ABORTED, "probe failed");
  }

  // Runs until the client goes away; bounded so a stuck client cannot hang it.
  Status getInstallTaskInfo(ServerContext* ctx, const server::GetInstallTaskInfoRequest*,
                            grpc::ServerWriter<server::InstallTaskInfoResponse>* writer) override {
    if (Status s = CheckCaller(ctx); !s.ok()) return s;
    server::InstallTaskInfoResponse task;
    // At 10 ms a turn, 1000 turns limit an abandoned call to roughly ten seconds. Cancellation is
    // polled because nothing interrupts the handler by itself.
    for (int i = 0; i < 1000 && !ctx->IsCancelled(); ++i) {
      task.set_status(i == 0 ? server::Installing : server::Success);
      if (!writer->Write(task)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Status::OK;
  }
};

// Records which method was called with which user and token.
struct CallLog {
  // Guards lines: server threads append while the test thread reads.
  std::mutex mu;
  std::vector<std::string> lines;  // "<path> user=<u> token=<t>"
};

// Created per call by RecordingFactory and notes the caller's metadata before the handler runs, so
// refused calls are recorded as well. It borrows the log, which must outlive the server.
class RecordingInterceptor : public grpc::experimental::Interceptor {
 public:
  RecordingInterceptor(CallLog* log, std::string method) : log_(log), method_(std::move(method)) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using Hook = grpc::experimental::InterceptionHookPoints;
    // Intercept is invoked for several batches of one call; metadata is present only at this hook
    // point, so each call adds one line.
    if (methods->QueryInterceptionHookPoint(Hook::POST_RECV_INITIAL_METADATA)) {
      // "-" marks a key that was not sent, which keeps it distinct from one sent with an empty
      // value.
      std::string user = "-", token = "-";
      for (const auto& [k, v] : *methods->GetRecvInitialMetadata()) {
        if (k == "quorvane-user") user.assign(v.data(), v.size());
        if (k == "quorvane-token") token.assign(v.data(), v.size());
      }
      std::lock_guard<std::mutex> lock(log_->mu);
      log_->lines.push_back(method_ + " user=" + user + " token=" + token);
    }
    // Needed on every path, not only after recording: the batch waits until Proceed is called, and
    // the call would hang without it.
    methods->Proceed();
  }

 private:
  CallLog* log_;
  std::string method_;
};

class RecordingFactory : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit RecordingFactory(CallLog* log) : log_(log) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    // gRPC takes ownership of the returned pointer and deletes it with the call, hence the plain
    // new.
    return new RecordingInterceptor(log_, info->method());
  }

 private:
  CallLog* log_;
};

// Starts a fresh server, service and log for each test, so recorded calls never carry over from
// one test to the next.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the ServerBuilder is constructed, because the builder collects registered
    // plugins at that point. Without it the client could not list services.
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. port_ is filled in
    // by BuildAndStart, which is why addr_ is composed only afterwards.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> f;
    f.push_back(std::make_unique<RecordingFactory>(&log_));
    builder.experimental().SetInterceptorCreators(std::move(f));
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
    addr_ = "127.0.0.1:" + std::to_string(port_);
  }

  void TearDown() override {
    // The server is null when SetUp skipped or failed early, and TearDown still runs then. The
    // deadline cancels calls that are still open after two seconds, so an unfinished stream cannot
    // block the shutdown for good.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }

  std::shared_ptr<grpc::Channel> Channel() {
    return grpc::CreateChannel(addr_, grpc::InsecureChannelCredentials());
  }

  static void WithToken(grpc::ClientContext* ctx, const std::string& token = kKey) {
    ctx->AddMetadata("quorvane-user", "alice");
    ctx->AddMetadata("quorvane-token", token);
    // The deadline turns a stuck call into a failed one instead of a hanging test.
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  }

  // Unary call on a raw path with raw request bytes.
  Status RawCall(const std::string& path, const std::string& body, std::string* reply) {
    // The generic stub carries byte buffers, so no generated code checks or re-encodes the path or
    // the body. That allows wrong paths and malformed messages to be sent.
    grpc::GenericStub stub(Channel());
    grpc::ClientContext ctx;
    WithToken(&ctx);
    grpc::Slice slice(body);
    grpc::ByteBuffer request(&slice, 1), response;
    std::promise<Status> done;
    stub.UnaryCall(&ctx, path, grpc::StubOptions(), &request, &response,
                   [&done](Status s) { done.set_value(std::move(s)); });
    // Waits for the callback. The buffers, context and promise are locals used by the running
    // call, so the function must not return before it ends.
    Status s = done.get_future().get();
    std::vector<grpc::Slice> slices;
    if (s.ok() && response.Dump(&slices).ok()) {
      // A response may be split over several slices. Bytes are appended, so a caller reusing the
      // string has to clear it, and on failure it stays untouched.
      for (const auto& sl : slices) reply->append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    }
    return s;
  }

  // Runs the Python test client against this server.
  RunResult Client(const std::string& args, const std::string& env = "") {
    // The command goes through a shell: path and interpreter script are quoted here, but args and
    // env are inserted as given, so callers quote their own values.
    return RunCommand((env.empty() ? "" : "env " + env + " ") + kPython + " " + ShellQuote(QV_RPC_CLIENT) + " --addr " + addr_ +
                      " --timeout 10 " + args);
  }

  std::vector<std::string> Calls() {
    // Returns a copy made under the lock, so tests can loop over it while the server is still
    // recording.
    std::lock_guard<std::mutex> lock(log_.mu);
    return log_.lines;
  }

  // Members are destroyed in reverse order, so server_ goes before the log and the service it
  // points to. Keep it declared after both.
  FakeQuorVane service_;
  CallLog log_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::string addr_;
};

TEST_F(Loopback, GeneratedStubUsesWirePaths) {
  auto stub = server::QuorVane::NewStub(Channel());
  grpc::ClientContext ctx;
  WithToken(&ctx);
  server::SetDomainRequest req;
  req.set_domain("corp.example");
  server::CodeResponse reply;
  ASSERT_TRUE(stub->setDomain(&ctx, req, &reply).ok());
  EXPECT_EQ(reply.message(), "domain corp.example for alice");
  // Fatal because back() on an empty vector is undefined.
  ASSERT_FALSE(Calls().empty());
  EXPECT_EQ(Calls().back(), std::string("/server.QuorVane/setDomain user=alice token=") + kKey);
}

TEST_F(Loopback, RawPathsAreCaseSensitive) {
  std::string reply;
  // ConnectVpnRequest{server: 2, mode: Full}
  Status ok = RawCall("/server.QuorVane/connectVpn", std::string("\x08\x02\x10\x01", 4), &reply);
  ASSERT_TRUE(ok.ok()) << ok.error_message();
  // 0x08 0x15 is field 1 with 2 * 10 + 1 = 21; 0x1a 0x01 is field 3 with length 1. The lone slash
  // is what remains when otp and zone are both empty.
  EXPECT_EQ(reply, std::string("\x08\x15\x1a\x01/", 5));  // code 21, message "/"

  reply.clear();
  Status wrong_case = RawCall("/server.QuorVane/ConnectVpn", "", &reply);
  EXPECT_EQ(wrong_case.error_code(), StatusCode::UNIMPLEMENTED);

  // A method the service object does not override is refused, not crashed.
  Status unimplemented = RawCall("/server.QuorVane/getProxyInfo", "", &reply);
  EXPECT_EQ(unimplemented.error_code(), StatusCode::UNIMPLEMENTED);

  // Undecodable request bytes never reach the method.
  Status bad = RawCall("/server.QuorVane/connectVpn", std::string("\x1a\x05x", 3), &reply);
  // The body announces five bytes for field 3 but holds one, so parsing fails in the generated
  // layer before connectVpn is entered.
  EXPECT_EQ(bad.error_code(), StatusCode::INTERNAL);
}

TEST_F(Loopback, StreamSendsZeroValueElementsAsEmptyMessages) {
  auto stub = server::QuorVane::NewStub(Channel());
  grpc::ClientContext ctx;
  WithToken(&ctx);
  auto reader = stub->getDeviceRuntimeStats(&ctx, server::EmptyRequest());
  std::vector<server::DeviceRuntimeStats> got;
  server::DeviceRuntimeStats stats;
  while (reader->Read(&stats)) got.push_back(stats);
  // Finish gives the final status and is called once Read has returned false. Without it a stream
  // cut short by an error would look like a normal end.
  ASSERT_TRUE(reader->Finish().ok());
  ASSERT_EQ(got.size(), 3u);
  // Zero fields are not written, yet the empty message still counts as an element and must not be
  // dropped.
  EXPECT_EQ(got[0].ByteSizeLong(), 0u);
  EXPECT_EQ(got[1].cpupercent(), 12.5f);
  EXPECT_EQ(got[2].mempercent(), 75.0f);
}

class ClientTool : public Loopback {
 protected:
  void SetUp() override {
    // Skipping returns before the server is started, so the tests do not fail on machines without
    // the Python packages.
    if (!PythonHas("grpc, google.protobuf")) GTEST_SKIP() << "python3-grpcio or python3-protobuf missing";
    Loopback::SetUp();
  }
  std::string Auth() { return std::string("--user bob --token ") + kKey; }
};

TEST_F(ClientTool, ListsServicesAndMethodsThroughReflection) {
  const RunResult r = Client(Auth() + " list");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Services come first, in the server's order, then the methods.
  const std::string services = r.output.substr(0, r.output.find("server.QuorVane: 41 methods\n"));
  // If the heading is absent, find gives npos and substr returns the whole output. Equal sizes
  // therefore mean it was not found.
  ASSERT_NE(services.size(), r.output.size()) << r.output;
  EXPECT_NE(services.find("grpc.reflection.v1alpha.ServerReflection\n"), std::string::npos);
  EXPECT_NE(services.find("server.QuorVane\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("  setDomain(SetDomainRequest) returns (CodeResponse)\n"),
            std::string::npos);
  EXPECT_NE(r.output.find("  startNetworkDiagnose(DiagnoseRequest) returns (stream DiagnoseItemInfo)"),
            std::string::npos);
  EXPECT_NE(r.output.find("  getProxyInfo(EmptyRequest) returns (ProxyInfo)\n"), std::string::npos);
  // Reflection calls carry the same metadata as every other call.
  bool reflection_seen = false;
  for (const auto& line : Calls()) {
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (line.rfind("/grpc.reflection.v1alpha.ServerReflection/", 0) == 0) {
      reflection_seen = true;
      // The path has no spaces, so everything from the first space on is the user and token part.
      EXPECT_EQ(line.substr(line.find(' ')), std::string(" user=bob token=") + kKey);
    }
  }
  EXPECT_TRUE(reflection_seen);
}

TEST_F(ClientTool, UnaryCallSendsJsonBodyAndPrintsReply) {
  // Single quotes keep the shell from touching the JSON. The mode is given by its enum name and
  // arrives as 1, hence code 21 below.
  const RunResult r = Client(Auth() + R"( call connectVpn --json '{"server":2,"mode":"Full","otp":"123456","zone":"cn"}')");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "{\n  \"code\": 21,\n  \"message\": \"123456/cn\"\n}\n");

  const RunResult list = Client(Auth() + " call getVpnList");
  ASSERT_EQ(list.exit_code, 0) << list.output;
  EXPECT_NE(list.output.find("\"splitList\": ["), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("\"displayName\": \"办公网\""), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("\"fullList\": ["), std::string::npos) << list.output;
}

TEST_F(ClientTool, UsesLocalSchemaWithoutReflection) {
  const RunResult r = Client(Auth() + " --proto " + ShellQuote(QV_SOURCE_DIR "/proto/quorvane.proto") +
                             " --import-root " + ShellQuote(QV_SOURCE_DIR) +
                             R"( call setDomain --json '{"domain":"d"}')");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("\"message\": \"domain d for bob\""), std::string::npos) << r.output;
  // The schema comes from the local file, so the log may hold the setDomain call but no reflection
  // call.
  for (const auto& line : Calls()) EXPECT_EQ(line.find("ServerReflection"), std::string::npos);
}

TEST_F(ClientTool, ReadsTokenFromFileOrEnvironment) {
  TempDir dir;
  const auto file = dir / "rpc.conf";
  ASSERT_TRUE(WriteFile(file, kKey));
  // No JSON is passed, so the domain is empty. Seeing the user name in the reply is enough, since
  // the fake service echoes it only after accepting the token.
  const RunResult by_flag = Client("--user carol --token-file " + ShellQuote(file.string()) + " call setDomain");
  ASSERT_EQ(by_flag.exit_code, 0) << by_flag.output;
  EXPECT_NE(by_flag.output.find("for carol"), std::string::npos) << by_flag.output;

  const RunResult by_env =
      Client("--user dave call setDomain", "QUORVANE_RPC_CONF=" + ShellQuote(file.string()));
  ASSERT_EQ(by_env.exit_code, 0) << by_env.output;
  EXPECT_NE(by_env.output.find("for dave"), std::string::npos) << by_env.output;

  // The file does not exist in the temporary directory. The client has to stop with its own error
  // instead of calling without a token.
  const RunResult missing = Client("--user x --token-file " + ShellQuote((dir / "none").string()) + " call setDomain");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.output.find("error: cannot read token file"), std::string::npos) << missing.output;
}

TEST_F(ClientTool, PrintsStatusNameAndMessageOnFailure) {
  struct Case {
    std::string args;
    std::string want;
  };
  const std::string proto = " --proto " + ShellQuote(QV_SOURCE_DIR "/proto/quorvane.proto") +
                            " --import-root " + ShellQuote(QV_SOURCE_DIR);
  // Rows expecting a status name show what the server answered; rows expecting "error:" are
  // problems the client reports itself, such as a name with the wrong case or a stream method used
  // with call.
  for (const Case& c : std::vector<Case>{
           {"--no-metadata" + proto + " call setDomain", "INVALID_ARGUMENT: missing metadata\n"},
           {"--user bob --token wrong call setDomain", "UNAUTHENTICATED: invalid token\n"},
           {Auth() + " call getProxyInfo", "UNIMPLEMENTED: \n"},
           {Auth() + " call ConnectVpn", "error: unknown method ConnectVpn of server.QuorVane\n"},
           {Auth() + " call getDeviceRuntimeStats", "error: getDeviceRuntimeStats is server-streaming: use stream\n"},
           {Auth() + " call connectVpn --json '{\"server\":\"x\"}'", "error: bad request body for ConnectVpnRequest"},
       }) {
    const RunResult r = Client(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args << "\n" << r.output;
    // Compares only the start of the output, because the bad body message is followed by details
    // that are not pinned here.
    EXPECT_EQ(r.output.substr(0, c.want.size()), c.want) << c.args;
  }
}

TEST_F(ClientTool, StreamsPrintOneLinePerReply) {
  const RunResult stats = Client(Auth() + " stream getDeviceRuntimeStats");
  ASSERT_EQ(stats.exit_code, 0) << stats.output;
  // The all-zero element prints as "{}" on a line of its own, so the number of lines equals the
  // number of replies.
  EXPECT_EQ(stats.output,
            "{}\n{\"cpuPercent\": 12.5, \"memPercent\": 0.25}\n{\"cpuPercent\": 50.0, \"memPercent\": 75.0}\n");

  const RunResult diag = Client(Auth() + R"( stream startNetworkDiagnose --json '{"url":"https://x"}')");
  EXPECT_EQ(diag.exit_code, 1);
  // The item received before the failure is printed first, then the status, and the exit code is
  // still 1.
  EXPECT_EQ(diag.output, "{\"id\": \"dns\", \"data\": \"https://x\"}\nABORTED: probe failed\n");

  // The count makes the client leave after two replies; the handler would otherwise go on sending
  // until its own limit.
  const RunResult tasks = Client(Auth() + " --defaults stream getInstallTaskInfo --count 2");
  ASSERT_EQ(tasks.exit_code, 0) << tasks.output;
  EXPECT_EQ(tasks.output, "{\"status\": \"Installing\"}\n{\"status\": \"Success\"}\n");
}

}  // namespace
