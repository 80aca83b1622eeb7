// The gateway ping over HTTPS against the stand-in's gateway certificate.
#include <gtest/gtest.h>

#include "qv/config/config.h"
#include "qv/i18n/i18n.h"
#include "qv/net/http_client.h"
#include "qv/net/probe.h"
#include "qv/net/sandbox.h"
#include "qv/system/system.h"

namespace qv::net {
namespace {

Context Bg() { return Context::Background(); }

using namespace std::chrono_literals;

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_ = &testing::SharedSandbox();
    ASSERT_TRUE(box_->server->ok());
    box_->Reset();
    config::SetVPNDomain("vpn.quorvane.test");
    gateway_ = box_->server->Listen("vpn");
  }
  void TearDown() override {
    config::SetVPNDomain("");
  }
  testing::Sandbox* box_ = nullptr;
  int gateway_ = 0;
};

TEST_F(ProbeTest, QuarterOfTheElapsedTime) {
  box_->server->Reply("/vpn/ping", {{"json", {{"code", 0}}}, {"delay", 0.4}});
  auto start = std::chrono::steady_clock::now();
  Delay d = HTTPPing(Bg(), system::SystemResolver(), "127.0.0.1", gateway_);
  auto outside = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(d.err.ok()) << d.err.Text();
  EXPECT_GE(d.delay, 100ms);
  EXPECT_LE(d.delay * 4, outside);
  EXPECT_EQ(box_->server->Records("/vpn/ping").at(0)["query"].get<std::string>().rfind("app_version=", 0), 0u);
}

TEST_F(ProbeTest, FailuresGiveTheWholeLimit) {
  box_->server->Reply("/vpn/ping", {{"json", {{"code", 0}}}, {"delay", 1.0}});
  Delay slow = HTTPPing(Bg(), system::SystemResolver(), "127.0.0.1", gateway_, 200ms);
  EXPECT_EQ(slow.delay, 200ms);
  EXPECT_EQ(slow.err.Text(), i18n::Value("http.timeout"));
  box_->server->Reply("/vpn/ping", {{"json", {{"code", 3}, {"message", "gateway busy"}}}});
  Delay refused = HTTPPing(Bg(), system::SystemResolver(), "127.0.0.1", gateway_, 200ms);
  EXPECT_EQ(refused.delay, 200ms);
  EXPECT_EQ(refused.err.Text(), "gateway busy");
}

// The address goes through the caller's resolver, once: on an IPv6-only
// network the listed address is reached at what the resolver synthesised.
TEST_F(ProbeTest, AddressGoesThroughTheCallersResolver) {
  box_->server->Reply("/vpn/ping", {{"json", {{"code", 0}}}});
  // Written on the resolver's lookup thread, read after the lookup answered.
  auto asked = std::make_shared<std::vector<std::string>>();
  system::ResolverOptions o;
  o.ipv6_only = [] { return true; };
  o.resolve = [asked](const std::string& name) {
    asked->push_back(name);
    return name == "192.0.2.44" ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
  };
  const system::Resolver resolver(o);
  Delay d = HTTPPing(Bg(), resolver, "192.0.2.44", gateway_);
  EXPECT_TRUE(d.err.ok()) << d.err.Text();
  EXPECT_EQ(*asked, std::vector<std::string>{"192.0.2.44"});
  EXPECT_EQ(box_->server->Records("/vpn/ping").size(), 1u);
}

TEST_F(ProbeTest, PingOfANameSendsNothing) {
  Delay d = Ping("gateway.example");
  EXPECT_TRUE(d.err.ok());
  EXPECT_EQ(d.delay, 1s);
}

}  // namespace
}  // namespace qv::net
