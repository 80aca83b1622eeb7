#include "qv/text.h"

#include <gtest/gtest.h>

#include "qv/env.h"

namespace qv {
namespace {

TEST(Trim, EndsOnlyAndOnlyTheSet) {
  struct Case {
    std::string_view in, set, want;
  } cases[] = {
      {"  a b \t\r\n", kSpaces, "a b"},
      {"\v\fx\f", kSpaces, "x"},
      {" \t\r\n ", kSpaces, ""},
      {"", kSpaces, ""},
      {"\ta:b\r", " \t", "a:b\r"},
      {"\t\r\nvalue\n", "\t\r\n", "value"},
      {"xxaxx", "x", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in, c.set), c.want) << "[" << c.in << "]";
}

TEST(ReadKeyValues, IgnoringAndRefusingReaders) {
  const std::vector<std::string_view> keys = {"name", "period"};
  struct Case {
    const char* name;
    std::string_view text;
    UnknownKeys unknown;
    KeyValues want;
    std::string error;  // empty: success
  } cases[] = {
      {"trimmed sides, comments and blank lines", "# c\n\n  name = a b  \r\nperiod=5\n", UnknownKeys::kRefuse,
       {{"name", "a b"}, {"period", "5"}}, ""},
      {"value keeps later '='", "name = a=b", UnknownKeys::kRefuse, {{"name", "a=b"}}, ""},
      {"empty value", "name =", UnknownKeys::kRefuse, {{"name", ""}}, ""},
      {"repeats kept in order", "name=1\nname=2", UnknownKeys::kIgnore, {{"name", "1"}, {"name", "2"}}, ""},
      {"ignored unknown key and bare line", "other = 1\njunk\nname = x", UnknownKeys::kIgnore, {{"name", "x"}}, ""},
      {"refused unknown key", "name = x\nother = 1", UnknownKeys::kRefuse, {}, "unknown key other"},
      {"refused bare line", "name = x\njunk", UnknownKeys::kRefuse, {}, "line without '='"},
  };
  for (const auto& c : cases) {
    auto got = ReadKeyValues(c.text, keys, c.unknown);
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // With no list every key is taken.
  auto any = ReadKeyValues("x = 1\ny = 2", {}, UnknownKeys::kRefuse);
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(any->size(), 2u);
}

TEST(EnvNumber, OnlyPositiveWholeDecimals) {
  constexpr const char* kName = "QV_COMMON_TEST_NUMBER";
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<uint64_t> want;
  } cases[] = {
      {nullptr, std::nullopt},   {"", std::nullopt},       {"0", std::nullopt},
      {"250", 250},              {"007", 7},               {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},              {"-1", std::nullopt},
      {"+5", std::nullopt},      {" 5", std::nullopt},     {"5 ", std::nullopt},
      {"200ms", std::nullopt},   {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv(kName, c.value, 1);
    else
      ::unsetenv(kName);
    EXPECT_EQ(EnvNumber(kName), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(kName);
}

// Zero is a port (the kernel picks one): several agents in one test run must
// not all fall back to the fixed port.
TEST(EnvPort, ZeroAndTheRangeOfPorts) {
  constexpr const char* kName = "QV_COMMON_TEST_PORT";
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<int> want;
  } cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},      {"0", 0},           {"31056", 31056},
      {"65535", 65535},        {"65536", std::nullopt}, {"-1", std::nullopt}, {"00", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv(kName, c.value, 1);
    else
      ::unsetenv(kName);
    EXPECT_EQ(EnvPort(kName), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(kName);
}

}  // namespace
}  // namespace qv
