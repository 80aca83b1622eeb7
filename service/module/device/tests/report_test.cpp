// The runtime report as the management server receives it.
#include <gtest/gtest.h>

#include <set>

#include "qv/device/device.h"
#include "qv/helper/cipher.h"
#include "qv/net/api.h"
#include "qv/net/sandbox.h"

namespace qv::device {
namespace {

TEST(RuntimeReport, ThreeMeasuresReachTheServer) {
  auto& box = net::testing::SharedSandbox();
  ASSERT_TRUE(box.server->ok());
  box.Reset();
  RuntimeOptions o;
  o.cpu_window = std::chrono::milliseconds(100);
  RuntimeSampler s({o, [](const nlohmann::json& items) {
                      (void)net::SendDeviceRuntime(Context::Background(), items);  // the answer does not matter
                    }});
  s.CollectRuntime();
  s.CollectRuntime();
  s.ReportRuntime();
  auto recs = box.server->Records("/api/v1/device/runtime/report");
  ASSERT_EQ(recs.size(), 1u);
  auto body = nlohmann::json::parse(helper::Base64Decode(recs[0]["body"].get<std::string>()).value_or(""), nullptr, false);
  ASSERT_TRUE(body.is_object()) << recs[0].dump();
  std::set<std::string> keys;
  for (auto& item : body["items"]) {
    keys.insert(item["key"].get<std::string>());
    EXPECT_LE(item["min_value"].get<double>(), item["avg_value"].get<double>());
    EXPECT_LE(item["avg_value"].get<double>(), item["max_value"].get<double>());
  }
  EXPECT_EQ(keys, (std::set<std::string>{"cpu_percent", "mem_percent", "disk_percent"}));
}

}  // namespace
}  // namespace qv::device
