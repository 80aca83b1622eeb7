/*
 * Turns working-time text into seconds since midnight and works out a job's next due time from
 * them. ParseTimeRanges puts both ends of a pair through ParseTimeOfDay and keeps the pair if both
 * parse; NextTime then lays the kept ranges on the reference time's local date. Nothing is stored
 * between calls, but NextTime depends on the process time zone.
 */
#include <ctime>

#include "qv/cron/cron.h"
#include "qv/service/logger.h"

namespace qv::cron {
namespace {

constexpr char kLayout[] = "15:04:05";

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

Error CannotParse(const std::string& text, const std::string& rest, const char* elem) {
  return Error("parsing time " + Quote(text) + " as " + Quote(kLayout) + ": cannot parse " + Quote(rest) + " as " +
               Quote(elem));
}

Error OutOfRange(const std::string& text, const char* what) {
  return Error("parsing time " + Quote(text) + ": " + what + " out of range");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads one number at pos: exactly two digits when fixed, else one or two.
bool Number(const std::string& s, size_t& pos, bool fixed, int& out) {
  if (pos >= s.size() || !IsDigit(s[pos])) return false;
  if (pos + 1 >= s.size() || !IsDigit(s[pos + 1])) {
    // pos has not moved on failure, so the caller's error quotes from the bad number on: "5:00"
    // for "9:5:00".
    if (fixed) return false;
    out = s[pos++] - '0';
    return true;
  }
  out = (s[pos] - '0') * 10 + (s[pos + 1] - '0');
  pos += 2;
  return true;
}

Clock::WallTime AtTimeOfDay(const std::tm& date, int seconds) {
  std::tm t = date;
  t.tm_hour = seconds / 3600;
  t.tm_min = seconds / 60 % 60;
  t.tm_sec = seconds % 60;
  // Makes mktime decide about daylight saving for the new time of day; the flag copied from date
  // belongs to the reference time.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

}  // namespace

Result<int> ParseTimeOfDay(const std::string& text) {
  struct Field {
    const char* elem;
    bool fixed;
    int limit;
    const char* name;
  };
  static const Field kFields[] = {{"15", false, 24, "hour"}, {"04", true, 60, "minute"}, {"05", true, 60, "second"}};
  size_t pos = 0;
  int total = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      // pos is at most text.size(), where substr gives an empty string instead of throwing.
      if (pos >= text.size() || text[pos] != ':') return CannotParse(text, text.substr(pos), ":");
      ++pos;
    }
    int v = 0;
    if (!Number(text, pos, kFields[i].fixed, v)) return CannotParse(text, text.substr(pos), kFields[i].elem);
    if (v >= kFields[i].limit) return OutOfRange(text, kFields[i].name);
    // 9:30:15 builds up as 9, then 570, then 34215.
    total = total * 60 + v;
  }
  if (pos != text.size()) return Error("parsing time " + Quote(text) + ": extra text: " + Quote(text.substr(pos)));
  return total;
}

std::vector<DayRange> ParseTimeRanges(const std::vector<TimeRange>& ranges) {
  std::vector<DayRange> out;
  for (const auto& r : ranges) {
    auto start = ParseTimeOfDay(r.start);
    // A bad start leaves the end unparsed, so a pair logs one error at most.
    auto end = start.ok() ? ParseTimeOfDay(r.end) : Result<int>(0);
    Error err = start.ok() ? end.error() : start.error();
    if (!err.ok()) {
      QVLOG("AddJob parse time error: {}", err.Text());
      continue;
    }
    out.push_back({*start, *end});
  }
  return out;
}

Clock::WallTime NextTime(Clock::WallTime r, std::chrono::nanoseconds d, const std::vector<DayRange>& ranges) {
  auto n = r + std::chrono::duration_cast<Clock::WallTime::duration>(d);
  if (ranges.empty()) return n;
  auto best = n + std::chrono::hours(24);
  std::time_t rt = std::chrono::system_clock::to_time_t(r);
  std::tm date{};
  ::localtime_r(&rt, &date);
  for (const auto& range : ranges) {
    auto s = AtTimeOfDay(date, range.start);
    auto e = AtTimeOfDay(date, range.end);
    // From 17:30 with 1 h and 9:00-18:00, n is 18:30, past the end, so the start moves to 9:00
    // tomorrow. An inverted range never contains n and counts by its start alone.
    if (s <= n) {
      if (n <= e) return n;
      s += std::chrono::hours(24);
    }
    if (s < best) best = s;
  }
  return best;
}

}  // namespace qv::cron
