/*
 * Compares durations, error values and quoted strings with the text Go prints, using tables of
 * inputs and exact results.
 */
#include "qv/gotext.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Zero units are kept after a larger one ("2h0m0s"). INT64_MIN has no positive counterpart in 64
// bits, so its last digit is 8 where INT64_MAX has 7.
TEST(GoText, DurationLikeGo) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {1500us, "1.5ms"},
      {2ms, "2ms"},
      {1s, "1s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {90s, "1m30s"},
      {2h, "2h0m0s"},
      {-2min, "-2m0s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoDuration(c.d), c.want) << c.d.count();
}

TEST(GoText, ErrorValueAndNil) {
  EXPECT_EQ(GoValue(Error()), "<nil>");
  EXPECT_EQ(GoValue(Error::New("boom").Wrap("dial")), "dial: boom");
}

TEST(GoText, QuoteLikeStrconv) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xC3\xA9 \xE4\xB8\xAD", "\"caf\xC3\xA9 \xE4\xB8\xAD\""},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"\xC0\x80", R"("\xc0\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qv
