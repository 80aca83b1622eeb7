// The link against an independent Python end over real pipes, both ways.
#include <gtest/gtest.h>

#include "ipc_testing.h"
#include "qv/ipc/node.h"
#include "qv/process/process.h"

namespace qv::ipc {
namespace {

// Starts a Python process on the far ends of a node's pipes, sends it three messages and checks
// the five that come back. A Recorder collects the arrivals, which are then grouped by event type,
// so order between types is not checked while order within a type is. Closing the node and
// checking the child's exit status ends the test.
TEST(Python, IndependentEndExchangesFramesBothWays) {
  testing::Recorder rec;  // outlives the node
  auto made = CreateNode(std::nullopt, false);
  ASSERT_TRUE(made.ok());
  auto& parent = *made;
  // Type 9999 carries a complaint from the peer: its ReturnMessage becomes the failure text below.
  for (uint16_t t : {1, 2, 5, 7, 9999}) ASSERT_TRUE(parent->RegisterEventProc(t, &rec, false).ok());

  auto h = parent->RemoteHandle();
  ASSERT_TRUE(h.ok());
  process::Command python;
  python.program = "/usr/bin/python3";
  python.args = {QV_IPC_PY};
  python.out = process::Output::kInherit;
  python.err = process::Output::kInherit;
  auto child = process::Start(python, {(*h)[0], (*h)[1]});
  ASSERT_TRUE(child.ok()) << child.error().Text();
  ASSERT_TRUE(parent->StartChannelRead().ok());

  // Logout is true here and false in Python's own token, which tells the two apart when both come
  // back as type 5.
  DataJson_UpdateUserToken token{"https://m.example.com", "dev-1", "2.0.10", 1159, true, {}};
  token.Cookie.push_back({"session", "v\u00e9", "/", "m.example.com", 1700000000, 3600, false, true, 3});
  DataJson_CompanyInfo company{"c1", "Acme \u4e2d", "https://m.example.com", "KEY", {"-----BEGIN X-----\nAA\n-----END X-----\n"}, true, true};
  ASSERT_TRUE(parent->SendDataJson(Event_ChildToParent_Heartbeat).ok());
  ASSERT_TRUE(parent->SendDataJson(Event_ParentToChild_UpdateUserToken, token).ok());
  ASSERT_TRUE(parent->SendDataJson(Event_ParentToChild_UpdateCompanyInfo, company).ok());

  // Five is one each of types 1, 2 and 7 and two of type 5.
  auto got = rec.WaitFor(5);
  ASSERT_EQ(got.size(), 5u);
  std::map<uint16_t, std::vector<DataJson>> by_type;
  for (auto& g : got) by_type[g.type].push_back(g.json);
  // The streamed text is evaluated only when the check fails, so the index never touches an empty
  // list.
  ASSERT_EQ(by_type.count(9999), 0u) << std::get<DataJson_CallChildOut>(by_type[9999][0].Data).ReturnMessage;
  EXPECT_EQ(by_type[2].size(), 1u);
  EXPECT_EQ(by_type[1].size(), 1u);
  ASSERT_EQ(by_type[5].size(), 2u);
  ASSERT_EQ(by_type[7].size(), 1u);
  // Python's own token, from fixed inputs, and the echo of ours.
  const auto& py = std::get<DataJson_UpdateUserToken>(by_type[5][0].Data);
  EXPECT_EQ(py.Domain, "https://m.example.com");
  EXPECT_FALSE(py.Logout);
  ASSERT_EQ(py.Cookie.size(), 1u);
  EXPECT_EQ(py.Cookie[0].Expires, kNoExpiry);
  EXPECT_TRUE(py.Cookie[0].Secure && py.Cookie[0].HttpOnly);
  const auto& echo = std::get<DataJson_UpdateUserToken>(by_type[5][1].Data);
  EXPECT_TRUE(echo.Logout);
  EXPECT_EQ(echo.Cookie.at(0).Value, "v\u00e9");
  EXPECT_EQ(echo.Cookie.at(0).SameSite, 3);
  const auto& c = std::get<DataJson_CompanyInfo>(by_type[7][0].Data);
  EXPECT_EQ(c.Name, company.Name);
  EXPECT_EQ(c.SelfSignedCA, company.SelfSignedCA);

  ASSERT_TRUE(parent->Close().ok());  // end of file for the peer
  // Waiting comes after Close: a peer still reading an open pipe might never exit.
  auto status = child->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(process::ExitError(*status).ok());
}

}  // namespace
}  // namespace qv::ipc
