/*
 * Pins the exact bytes of the JSON writer against Go's encoding: key order, escapes, empty values
 * and number formats.
 */
#include "qv/gojson.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv {
namespace {

using ojson = nlohmann::ordered_json;

TEST(GoJson, KeepsDeclarationOrderAndEscapesHtml) {
  ojson v;
  v["zeta"] = "<a href=\"x\">&</a>";
  v["alpha"] = 1;
  // The literal is split because "\xA8b" would read b as another hex digit.
  v["line"] = "a\xE2\x80\xA8" "b\xE2\x80\xA9";
  EXPECT_EQ(GoJson(v),
            R"({"zeta":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","alpha":1,"line":"a\u2028b\u2029"})");
}

TEST(GoJson, MapsAreSortedLikeGoMaps) {
  // Plain nlohmann::json keeps its keys sorted, unlike the ordered_json used elsewhere here.
  nlohmann::json m = {{"b", 1}, {"a", {{"y", true}, {"x", nullptr}}}};
  EXPECT_EQ(GoJson(m), R"({"a":{"x":null,"y":true},"b":1})");
}

TEST(GoJson, NullAndEmptyListDiffer) {
  ojson v;
  v["nil"] = nullptr;
  v["empty"] = ojson::array();
  v["obj"] = ojson::object();
  EXPECT_EQ(GoJson(v), R"({"nil":null,"empty":[],"obj":{}})");
}

TEST(GoJson, ControlCharactersAndBadUtf8) {
  std::string s("\x01\b\f\n\r\t\x7f", 7);
  s += "\xff\xE4\xB8\xAD";
  EXPECT_EQ(GoJsonString(s), "\"\\u0001\\b\\f\\n\\r\\t\x7f\\ufffd\xE4\xB8\xAD\"");
}

// Exponents start below 1e-6 and at 1e21, so the cases sit on both sides of each limit.
TEST(GoJson, NumbersLikeGo) {
  struct Case {
    ojson v;
    const char* want;
  } cases[] = {
      {ojson(0.5), "0.5"},
      {ojson(1e-7), "1e-7"},
      {ojson(0.000001), "0.000001"},
      {ojson(1e21), "1e+21"},
      {ojson(1e20), "100000000000000000000"},
      {ojson(-0.0), "-0"},
      {ojson(3.0), "3"},
      {ojson(-12), "-12"},
      {ojson(uint64_t(18446744073709551615ULL)), "18446744073709551615"},
      {ojson(std::numeric_limits<double>::quiet_NaN()), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoJson(c.v), c.want);
}

}  // namespace
}  // namespace qv
