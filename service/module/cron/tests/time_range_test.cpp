/*
 * Checks the parser's values and exact error texts, the skipping of bad range pairs, and the due
 * times NextTime picks. The parsing tests need no time zone and use plain TEST; the due-time table
 * runs in a fixture that sets the zone first, because both Local and NextTime convert through
 * local time.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "qv/cron/cron.h"

namespace qv::cron {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// A fixed zone without daylight saving (UTC+8), so dates are predictable.
class FixedZone : public ::testing::Test {
 protected:
  // POSIX zone strings count west of Greenwich as positive, so -8 means eight hours ahead of UTC.
  // tzset makes the C library read the new value, which stays set for the rest of the process.
  void SetUp() override {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
};

Clock::WallTime Local(int day, int h, int m, int s = 0) {
  std::tm t{};
  // tm_year counts from 1900, and tm_mon from 0.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;  // March
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(ParseTimeOfDayTest, Table) {
  struct Case {
    const char* in;
    int want;  // -1: error
    const char* err;
  };
  const Case cases[] = {
      {"09:00:00", 9 * 3600, ""},
      {"9:00:00", 9 * 3600, ""},
      {"0:00:00", 0, ""},
      {"23:59:59", 86399, ""},
      {"24:00:00", -1, "parsing time \"24:00:00\": hour out of range"},
      {"9:5:00", -1, "parsing time \"9:5:00\" as \"15:04:05\": cannot parse \"5:00\" as \"04\""},
      {"09:60:00", -1, "parsing time \"09:60:00\": minute out of range"},
      {"09:00:61", -1, "parsing time \"09:00:61\": second out of range"},
      {"09:00", -1, "parsing time \"09:00\" as \"15:04:05\": cannot parse \"\" as \":\""},
      {"09:00:00 ", -1, "parsing time \"09:00:00 \": extra text: \" \""},
      {"x9:00:00", -1, "parsing time \"x9:00:00\" as \"15:04:05\": cannot parse \"x9:00:00\" as \"15\""},
      {"", -1, "parsing time \"\" as \"15:04:05\": cannot parse \"\" as \"15\""},
  };
  for (const auto& c : cases) {
    auto r = ParseTimeOfDay(c.in);
    // -1 can stand for an error because a parsed time lies between 0 and 86399.
    if (c.want >= 0) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(ParseTimeOfDayTest, BadPairIsSkippedOthersKept) {
  // The first pair fails at its start and the second only at its end, so both paths to a skip are
  // covered.
  auto r = ParseTimeRanges({{"24:00:00", "25:00:00"}, {"08:00:00", "9:5:00"}, {"10:00:00", "11:00:00"}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].start, 10 * 3600);
  EXPECT_EQ(r[0].end, 11 * 3600);
  EXPECT_TRUE(ParseTimeRanges({}).empty());
}

TEST_F(FixedZone, NextTimeTable) {
  const auto office = ParseTimeRanges({{"09:00:00", "18:00:00"}});
  const auto night = ParseTimeRanges({{"00:00:00", "06:00:00"}});
  // No time falls inside a range that starts after it ends, so only the 18:00 start counts: the
  // same day from 10:00, the next day from 18:30.
  const auto inverted = ParseTimeRanges({{"18:00:00", "09:00:00"}});
  // The later range comes first, so list order cannot pass for the earliest start. From 15:30 plus
  // 1 h, 16:30 is past both; both starts move to the 11th and 9:00 wins over 14:00.
  const auto two = ParseTimeRanges({{"14:00:00", "15:00:00"}, {"09:00:00", "10:00:00"}});
  struct Case {
    const char* name;
    Clock::WallTime ref;
    std::chrono::nanoseconds d;
    const std::vector<DayRange>* ranges;
    Clock::WallTime want;
  };
  // A named vector, because the cases hold pointers to their ranges and it must live as long as
  // the table.
  const std::vector<DayRange> none;
  const Case cases[] = {
      {"no ranges", Local(10, 17, 30), hours(1), &none, Local(10, 18, 30)},
      {"after hours -> next morning", Local(10, 17, 30), hours(1), &office, Local(11, 9, 0)},
      {"before hours -> opening", Local(10, 7, 30), hours(1), &office, Local(10, 9, 0)},
      {"lands inside", Local(10, 8, 30), hours(1), &office, Local(10, 9, 30)},
      {"inside stays", Local(10, 10, 0), hours(1), &office, Local(10, 11, 0)},
      {"range end is included", Local(10, 17, 0), hours(1), &office, Local(10, 18, 0)},
      {"night range from 23:30", Local(10, 23, 30), hours(1), &night, Local(11, 0, 0)},
      {"inverted range: start of day", Local(10, 10, 0), hours(1), &inverted, Local(10, 18, 0)},
      {"inverted range: once a day", Local(10, 18, 30), hours(1), &inverted, Local(11, 18, 0)},
      {"earliest of two ranges", Local(10, 10, 30), hours(1), &two, Local(10, 14, 0)},
      {"second range wraps", Local(10, 15, 30), hours(1), &two, Local(11, 9, 0)},
      // Ranges are placed on the reference date, so a long interval ends at the
      // next range start.
      {"long interval", Local(10, 10, 0), hours(48), &office, Local(11, 9, 0)},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, with the name
    // telling which one failed.
    EXPECT_EQ(NextTime(c.ref, c.d, *c.ranges), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::cron
