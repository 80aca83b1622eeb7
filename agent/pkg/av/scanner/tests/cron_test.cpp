// The five-field cron parser and its next times in local time (daylight-
// saving changes included), and the scheduler on a clock the test moves.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include "qv/agent/av/scanner/cron.h"
#include "qv/testkit/eventually.h"

using namespace qv::agent::av::scanner;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

namespace {

// Local time zone of one test; the previous one comes back after it.
class Zone {
 public:
  explicit Zone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// A local wall time as a time point.
TimePoint Local(int y, int mo, int d, int h, int mi, int dst = -1) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_isdst = dst;
  return std::chrono::system_clock::from_time_t(mktime(&t));
}

TimePoint Utc(int y, int mo, int d, int h, int mi) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

}  // namespace

TEST(CronSpecTest, RefusedTexts) {
  for (const char* text : {"", "* * * *", "0 0 12 * * 1", "@daily", "@every 1h", "60 * * * *", "* 24 * * *",
                           "* * 0 * *", "* * 32 * *", "* * * 13 *", "* * * 0 *", "* * * * 8", "5-2 * * * *",
                           "*/0 * * * *", "a * * * *", "1,,2 * * * *", "* * * foo *", "-1 * * * *", "1-2-3 * * * *",
                           "99999999999 * * * *"}) {
    EXPECT_FALSE(CronSpec::Parse(text).ok()) << '"' << text << '"';
  }
}

TEST(CronSpecTest, NextTimes) {
  Zone zone("UTC");
  const TimePoint sunday = Local(2026, 3, 1, 10, 7);  // Sunday 1 March 2026, 10:07
  struct Case {
    const char* text;
    TimePoint want;
  } cases[] = {
      {"0 12 * * 1", Local(2026, 3, 2, 12, 0)},   // Mondays at noon
      {"0 12 * * MON", Local(2026, 3, 2, 12, 0)},
      {"*/15 * * * *", Local(2026, 3, 1, 10, 15)},
      {"* * * * *", Local(2026, 3, 1, 10, 8)},    // strictly after
      {"7 10 * * *", Local(2026, 3, 2, 10, 7)},   // the time itself is not due again
      {"0 9 * * mon-fri", Local(2026, 3, 2, 9, 0)},
      {"0 0 1 jan *", Local(2027, 1, 1, 0, 0)},
      {"0 0 * * 7", Local(2026, 3, 8, 0, 0)},     // 7 is Sunday too
      {"0 0 13 * 5", Local(2026, 3, 6, 0, 0)},    // both day fields set: either day
      {"0 0 13 * *", Local(2026, 3, 13, 0, 0)},
      {"0 0 29 2 *", Local(2028, 2, 29, 0, 0)},   // the next leap day
      {"5,10-12/2 3 * * ?", Local(2026, 3, 2, 3, 5)},
      {" 0   12  *  * 1 ", Local(2026, 3, 2, 12, 0)},
  };
  for (const auto& c : cases) {
    auto spec = CronSpec::Parse(c.text);
    ASSERT_TRUE(spec.ok()) << c.text << ": " << spec.error().Text();
    auto next = spec->Next(sunday);
    ASSERT_TRUE(next.has_value()) << c.text;
    EXPECT_EQ(*next, c.want) << c.text;
  }
  EXPECT_FALSE(CronSpec::Parse("0 0 31 2 *")->Next(sunday).has_value());  // never due
}

TEST(CronSpecTest, DaylightSavingChanges) {
  Zone zone("Europe/Berlin");
  auto daily = CronSpec::Parse("30 2 * * *");
  ASSERT_TRUE(daily.ok());
  // 29 March 2026: 02:00 becomes 03:00, so 02:30 does not happen that day.
  EXPECT_EQ(*daily->Next(Utc(2026, 3, 28, 12, 0)), Utc(2026, 3, 30, 0, 30));
  // 25 October 2026: 03:00 becomes 02:00, so 02:30 happens twice; due once.
  auto first = daily->Next(Utc(2026, 10, 24, 22, 0));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, Utc(2026, 10, 25, 0, 30));
  EXPECT_EQ(*daily->Next(*first), Utc(2026, 10, 26, 1, 30));
  // A noon job keeps its local time across the change.
  auto noon = CronSpec::Parse("0 12 * * *");
  EXPECT_EQ(*noon->Next(Utc(2026, 3, 28, 12, 0)), Utc(2026, 3, 29, 10, 0));
}

TEST(CronSchedulerTest, FiresAtDueTimesOnTheClock) {
  Zone zone("UTC");
  qv::ManualClock clock(Local(2026, 3, 1, 10, 7));
  CronScheduler sched(clock);
  std::atomic<int> fired{0};
  ASSERT_TRUE(sched.Start(*CronSpec::Parse("0 12 * * 1"), [&] { ++fired; }));
  EXPECT_FALSE(sched.Start(*CronSpec::Parse("* * * * *"), [] {}));
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  clock.Advance(24h);  // Monday 10:07: not yet
  ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
  EXPECT_EQ(fired.load(), 0);
  clock.Advance(2h);  // Monday 12:07
  EXPECT_TRUE(qv::testkit::Eventually([&] { return fired.load() == 1; }, 10s));
  sched.Stop();
}
