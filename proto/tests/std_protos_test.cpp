// The standard reflection and health protos built from Debian's grpc-proto,
// linked beside the interface schema and gRPC itself.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>

#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "proto/quorvane.grpc.pb.h"

namespace {

using google::protobuf::DescriptorPool;

// Declaring a message of each standard proto links its generated code in, which is what registers
// the files in the pool. This test and the next only query that pool, by service name, symbol and
// file name. The last one goes further and makes real health calls from a stub to a server in the
// same process.
TEST(StdProtos, RegisteredUnderTheirStandardFileNames) {
  grpc::reflection::v1alpha::ServerReflectionRequest reflection_anchor;
  grpc::health::v1::HealthCheckRequest health_anchor;
  const auto* pool = DescriptorPool::generated_pool();

  const auto* reflection = pool->FindServiceByName("grpc.reflection.v1alpha.ServerReflection");
  ASSERT_NE(reflection, nullptr);
  // The file name is a lookup key in the pool, so a proto compiled under another root directory
  // would register under a different name and fail here.
  EXPECT_EQ(reflection->file()->name(), "grpc/reflection/v1alpha/reflection.proto");
  const auto* info = reflection->FindMethodByName("ServerReflectionInfo");
  ASSERT_NE(info, nullptr);
  // ServerReflectionInfo is a bidirectional stream, so both directions are checked.
  EXPECT_TRUE(info->client_streaming());
  EXPECT_TRUE(info->server_streaming());

  const auto* health = pool->FindServiceByName("grpc.health.v1.Health");
  ASSERT_NE(health, nullptr);
  EXPECT_EQ(health->file()->name(), "grpc/health/v1/health.proto");
  ASSERT_NE(health->FindMethodByName("Check"), nullptr);
  // Fatal, because the next line calls through the result of the same lookup.
  ASSERT_NE(health->FindMethodByName("Watch"), nullptr);
  EXPECT_TRUE(health->FindMethodByName("Watch")->server_streaming());
}

// What a reflection service finds for the interface: the file by symbol, and
// the file's own bytes under the name "proto/quorvane.proto".
TEST(StdProtos, InterfaceFileIsFoundBySymbolForReflection) {
  server::EmptyRequest anchor;
  const auto* pool = DescriptorPool::generated_pool();
  // Covers a service, a message, an enum and a method; each symbol must resolve to the file that
  // declares it.
  for (const char* symbol : {"server.QuorVane", "server.ConnectVpnRequest", "server.VpnMode",
                             "server.QuorVane.getInstallTaskInfo"}) {
    const auto* file = pool->FindFileContainingSymbol(symbol);
    ASSERT_NE(file, nullptr) << symbol;
    EXPECT_EQ(file->name(), "proto/quorvane.proto") << symbol;
  }
  google::protobuf::FileDescriptorProto proto;
  // The loop above has already shown that this file exists in the pool, so the lookup result is
  // used directly.
  pool->FindFileByName("proto/quorvane.proto")->CopyTo(&proto);
  EXPECT_EQ(proto.name(), "proto/quorvane.proto");
  EXPECT_EQ(proto.package(), "server");
  // The same totals that the schema test expects, here counted in the copied descriptor message.
  EXPECT_EQ(proto.message_type_size(), 64);
  EXPECT_EQ(proto.service(0).method_size(), 41);
}

// Only Check is overridden; Watch keeps the generated default, which answers UNIMPLEMENTED.
class ServingHealth final : public grpc::health::v1::Health::Service {
  grpc::Status Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest* req,
                     grpc::health::v1::HealthCheckResponse* reply) override {
    // In the health protocol an empty service name asks about the server as a whole, so it is
    // accepted along with the interface's own name. Any other name gets NOT_FOUND.
    if (!req->service().empty() && req->service() != "server.QuorVane") {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
    }
    reply->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
};

TEST(StdProtos, HealthServiceAnswersOnLoopback) {
  // The builder keeps only a pointer to the service, so it is declared before the server and
  // therefore destroyed after it.
  ServingHealth health;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port, so parallel runs do not collide. The chosen number
  // is stored in port by BuildAndStart, which is why the channel is created only afterwards.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&health);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);

  auto stub = grpc::health::v1::Health::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  for (const char* service : {"", "server.QuorVane", "nope"}) {
    // A ClientContext serves a single call, so each iteration makes its own.
    grpc::ClientContext ctx;
    // Bounds the call, so that a server that never answers fails the test instead of hanging it.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(service);
    grpc::health::v1::HealthCheckResponse reply;
    const grpc::Status s = stub->Check(&ctx, req, &reply);
    // Compared as a std::string, since comparing the char pointers would test addresses and not
    // text.
    if (std::string(service) == "nope") {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
    } else {
      ASSERT_TRUE(s.ok()) << s.error_message();
      EXPECT_EQ(reply.status(), grpc::health::v1::HealthCheckResponse::SERVING);
    }
  }
  // Calls still running after two seconds are cancelled, which keeps the shutdown from waiting
  // without limit.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

}  // namespace
