// The C++ wrapper of the stand-in server against the real server on a plain
// HTTP port: bodies of any octets go out as scripted and come back in the
// records unchanged (the line protocol between them is text).
#include "qv/mgmtserver/stand_in.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

namespace {

using qv::mgmtserver::StandIn;

// Every length modulo 3 (the padding cases), every octet value, NUL and
// bytes that are not UTF-8 among them.
std::string Octets(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>((i * 37 + 255) % 256));
  return out;
}

// The stand-in with a plain HTTP port of its own and a client on it.
class StandInBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    const int port = server_.Listen(nullptr);
    ASSERT_GT(port, 0);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    client_->set_read_timeout(10, 0);
  }

  StandIn server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(StandInBytes, ReplyBodyAndRecordedBodyKeepEveryOctet) {
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 256u, 257u, 1000u}) {
    SCOPED_TRACE(n);
    const std::string bytes = Octets(n);
    server_.ReplyBytes("/bytes", bytes, {{"status", 201}, {"content_type", "application/octet-stream"}});
    auto got = client_->Get("/bytes");
    ASSERT_TRUE(got) << httplib::to_string(got.error());
    EXPECT_EQ(got->status, 201);
    EXPECT_EQ(got->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(got->body, bytes);

    ASSERT_TRUE(client_->Post("/posted", bytes, "application/octet-stream"));
    auto recs = server_.Records("/posted");
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(StandIn::Body(recs.back()), bytes);
  }
}

TEST_F(StandInBytes, AppendedRepliesAndARecordWithoutABody) {
  server_.ReplyBytes("/twice", std::string("\x00\xff", 2), {{"times", 1}});
  server_.ReplyBytes("/twice", "second", {}, /*append=*/true);
  auto first = client_->Get("/twice");
  auto second = client_->Get("/twice");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, std::string("\x00\xff", 2));
  EXPECT_EQ(second->body, "second");
  EXPECT_EQ(StandIn::Body(nlohmann::json::object()), "");
  EXPECT_EQ(StandIn::Body({{"body", ""}, {"sink_length", 4}}), "");
}

}  // namespace
