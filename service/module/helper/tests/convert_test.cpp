#include "qv/helper/convert.h"

#include <gtest/gtest.h>

#include "qv/helper/pem.h"

namespace qv::helper {
namespace {

TEST(Convert, BytesToString) {
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},       {1024, "1 KB"},
               {1048575, "1023 KB"}, {1048576, "1 MB"},      {1073741823, "1023 MB"},
               {1073741824, "1 GB"}, {5497558138880, "5120 GB"}};
  for (const auto& c : cases) EXPECT_EQ(BytesToString(c.n), c.want) << c.n;
  EXPECT_EQ(BytesSpeedToString(2048), "2 KB/s");
}

TEST(Convert, StringToMap) {
  auto m = StringToMap("\n\ta: 1\n  a: 2\nb: c:d \nno colon\n\t Serial Number (system):\tC02X \r\n");
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}, {"b", "c:d"}, {"Serial Number (system)", "C02X"}}));
  EXPECT_TRUE(StringToMap("").empty());
}

TEST(Convert, CompareSlice) {
  using V = std::optional<std::vector<std::string>>;
  EXPECT_TRUE(CompareSlice(V(), V()));
  EXPECT_FALSE(CompareSlice(V(), V(std::vector<std::string>{})));
  EXPECT_TRUE(CompareSlice(V({"a", "b"}), V({"a", "b"})));
  EXPECT_FALSE(CompareSlice(V({"a", "b"}), V({"b", "a"})));
}

struct Item {
  std::string name;
  int size = 0;
};
void from_json(const nlohmann::json& j, Item& i) {
  j.at("name").get_to(i.name);
  j.at("size").get_to(i.size);
}
void to_json(nlohmann::json& j, const Item& i) { j = {{"name", i.name}, {"size", i.size}}; }

TEST(Convert, JsonRoundTrips) {
  Item it;
  EXPECT_TRUE(ConvertMapToStruct(nlohmann::json{{"name", "x"}, {"size", 3}, {"extra", 1}}, it).ok());
  EXPECT_EQ(it.name, "x");
  EXPECT_EQ(it.size, 3);
  EXPECT_FALSE(ConvertMapToStruct(nlohmann::json{{"name", 5}}, it).ok());
  auto m = ConvertToMap(it);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)["size"], 3);
}

TEST(Pem, SplitAndPool) {
  CertPool roots = RootCertPool();
  if (roots.certs.size() < 3) GTEST_SKIP() << "system root certificates missing";
  std::string bundle = "junk before\n" + roots.certs[0] + "between\n" + roots.certs[1] + roots.certs[2] + "after";
  auto blocks = SplitPemBlocks(bundle);
  ASSERT_TRUE(blocks.ok());
  ASSERT_EQ(blocks->size(), 3u);
  EXPECT_EQ((*blocks)[1], roots.certs[1]);
  EXPECT_EQ(SplitPemBlocks("no pem here").error().Text(), "pem empty");

  CertPool pool;
  EXPECT_EQ(pool.AppendCertsFromPEM(bundle + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), 3u);
  EXPECT_EQ(RootCertPool().certs.size(), roots.certs.size());  // each call gives its own pool
}

}  // namespace
}  // namespace qv::helper
