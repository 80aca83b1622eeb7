#include <gtest/gtest.h>

#include "qv/agent/g/context.h"

using qv::agent::g::ParentProcCtx;

TEST(AgentParentProcCtx, ValidateSchemes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"zt.example.com", "https://zt.example.com"},
      {"http://a", "http://a"},
      {"https://a", "https://a"},
      {"httpbin.example", "https://httpbin.example"},  // starts with "http" but has no scheme
      {"HTTPS://A", "https://A"},                      // no doubled scheme
      {"Http://a", "http://a"},
  };
  for (const auto& c : cases) {
    ParentProcCtx ctx{c.in, "dev", "1.0", 7, {}, true};
    ASSERT_TRUE(ctx.Validate().ok());
    EXPECT_EQ(ctx.Domain, c.out);
  }
  ParentProcCtx bad{"a", "dev", "1.0", 0, {}, true};
  EXPECT_EQ(bad.Validate().Text(), "lack of necessary field in ParentProcCtx");
  EXPECT_EQ(bad.Domain, "a");
}

TEST(AgentParentProcCtx, HolderSwapsWholeValues) {
  auto first = qv::agent::g::LoadParentProcCtx();
  EXPECT_FALSE(first->IsLogin);
  auto prev = qv::agent::g::SwapParentProcCtx(ParentProcCtx{"https://a", "d", "v", 1, {}, true});
  EXPECT_EQ(prev, first);
  EXPECT_TRUE(qv::agent::g::LoadParentProcCtx()->IsLogin);
  EXPECT_NE(qv::agent::g::LoadParentProcCtx()->String().find("\"is_login\":true"), std::string::npos);
}
