/*
 * Turns a five-field cron text into bitsets of allowed values and computes from them the next
 * local time that is due. Field parses each field with Split and Number and reports unreadable
 * text as false, so Parse gives either a complete spec or an error. Next walks the calendar day by
 * day to the first matching minute after a given time. The scheduler's loop sleeps until that time
 * and starts each firing as a task of its own, until Stop cancels its context.
 */
#include "qv/agent/av/scanner/cron.h"

#include <time.h>

#include <cctype>
#include <vector>

namespace qv::agent::av::scanner {

namespace {

// Keeps empty parts: "1,,2" gives "1", "" and "2". Number refuses the empty one, so a stray comma
// fails the whole field.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// A name's value is its index in the null-terminated table plus name_base: "mar" is at index 2 of
// kMonths and with base 1 gives 3. Letter case is ignored.
std::optional<int> Number(std::string_view s, const char* const* names, int name_base) {
  if (s.empty()) return std::nullopt;
  if (names != nullptr && std::isalpha(static_cast<unsigned char>(s[0]))) {
    if (s.size() != 3) return std::nullopt;
    for (int i = 0; names[i] != nullptr; ++i) {
      bool same = true;
      for (int k = 0; k < 3; ++k) {
        same = same && std::tolower(static_cast<unsigned char>(s[k])) == names[i][k];
      }
      if (same) return name_base + i;
    }
    return std::nullopt;
  }
  int v = 0;
  for (char c : s) {
    // The bound is checked before each digit is added, so v never exceeds 10009 and cannot
    // overflow.
    if (!std::isdigit(static_cast<unsigned char>(c)) || v > 1000) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Sets the bits of one field; false on any text it cannot read.
template <size_t N>
bool Field(std::string_view text, int lo, int hi, const char* const* names, int name_base, std::bitset<N>* bits,
           bool* star) {
  *star = !text.empty() && (text[0] == '*' || text[0] == '?');
  for (std::string_view part : Split(text, ',')) {
    auto slash = Split(part, '/');
    if (slash.size() > 2) return false;
    int step = 1;
    if (slash.size() == 2) {
      auto s = Number(slash[1], nullptr, 0);
      if (!s || *s < 1) return false;
      step = *s;
    }
    int from = lo, to = hi;
    std::string_view range = slash[0];
    if (range != "*" && range != "?") {
      auto dash = Split(range, '-');
      if (dash.size() > 2) return false;
      auto a = Number(dash[0], names, name_base);
      if (!a) return false;
      from = to = *a;
      if (dash.size() == 2) {
        auto b = Number(dash[1], names, name_base);
        if (!b) return false;
        to = *b;
      } else if (slash.size() == 2) {
        to = hi;  // "a/n": from a to the end
      }
    }
    // bitset::set throws on an index beyond its size, so the range is checked before any bit is
    // set. A reversed range such as 5-2 is refused too.
    if (from < lo || to > hi || from > to) return false;
    for (int v = from; v <= to; v += step) bits->set(static_cast<size_t>(v));
  }
  return true;
}

const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec",
                               nullptr};
const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

}  // namespace

Result<CronSpec> CronSpec::Parse(std::string_view text) {
  if (!text.empty() && text[0] == '@') return Error("cron shorthand schedules are not accepted: " + std::string(text));
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) fields.push_back(text.substr(i, j - i));
    i = j;
  }
  if (fields.size() != 5) return Error("cron expression needs 5 fields, got " + std::to_string(fields.size()));
  CronSpec s;
  bool star = false;
  if (!Field(fields[0], 0, 59, nullptr, 0, &s.minute_, &star) || !Field(fields[1], 0, 23, nullptr, 0, &s.hour_, &star) ||
      !Field(fields[2], 1, 31, nullptr, 0, &s.dom_, &s.dom_star_) ||
      !Field(fields[3], 1, 12, kMonths, 1, &s.month_, &star) ||
      !Field(fields[4], 0, 7, kDays, 0, &s.dow_, &s.dow_star_)) {
    return Error("invalid cron expression: " + std::string(text));
  }
  // Sunday may be written 0 or 7, but tm_wday only knows 0.
  if (s.dow_.test(7)) s.dow_.set(0);
  return s;
}

bool CronSpec::DayMatches(int mday, int wday) const {
  bool d = dom_.test(static_cast<size_t>(mday)), w = dow_.test(static_cast<size_t>(wday));
  if (dom_star_ || dow_star_) return d && w;
  return d || w;
}

std::optional<std::chrono::system_clock::time_point> CronSpec::Next(std::chrono::system_clock::time_point after) const {
  const time_t base = std::chrono::system_clock::to_time_t(after);
  struct tm day {};
  localtime_r(&base, &day);
  day.tm_hour = 12;  // noon never falls into a daylight-saving change
  day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  // Bounds the search to 1830 days, so a date that never comes, such as 31 February, ends in
  // nullopt instead of an endless loop.
  for (int n = 0; n < 366 * 5; ++n) {
    struct tm d = day;
    d.tm_mday += n;
    d.tm_isdst = -1;
    if (mktime(&d) == -1) return std::nullopt;  // normalises the date
    if (!month_.test(static_cast<size_t>(d.tm_mon + 1)) || !DayMatches(d.tm_mday, d.tm_wday)) continue;
    for (int h = 0; h < 24; ++h) {
      if (!hour_.test(static_cast<size_t>(h))) continue;
      for (int m = 0; m < 60; ++m) {
        if (!minute_.test(static_cast<size_t>(m))) continue;
        // Both readings of the wall time: a time the clocks skip has none,
        // one they repeat has two and is due at the first only.
        std::optional<time_t> first;
        for (int dst : {0, 1}) {
          struct tm t = d;
          t.tm_hour = h;
          t.tm_min = m;
          t.tm_sec = 0;
          t.tm_isdst = dst;
          time_t when = mktime(&t);
          // mktime shifts a wall time that does not exist under the given daylight-saving flag, so
          // a reading counts only if it comes back unchanged.
          if (when == -1 || t.tm_hour != h || t.tm_min != m || t.tm_mday != d.tm_mday || t.tm_isdst != dst) continue;
          if (!first || when < *first) first = when;
        }
        if (!first) continue;
        auto tp = std::chrono::system_clock::from_time_t(*first);
        if (tp > after) return tp;
      }
    }
  }
  return std::nullopt;
}

// Returns false once a schedule has been started, even after Stop, as neither resets started_.
bool CronScheduler::Start(CronSpec spec, std::function<void()> fire) {
  Context ctx = Context::Background();
  {
    MutexLock l(mu_);
    if (started_) return false;
    started_ = true;
    ctx = ctx_;
  }
  return tasks_.Go("cron scheduler", [this, spec, fire = std::move(fire), ctx] { Loop(spec, fire, ctx); });
}

void CronScheduler::Stop() {
  {
    MutexLock l(mu_);
    ctx_.Cancel();
  }
  tasks_.Close();
}

void CronScheduler::Loop(CronSpec spec, std::function<void()> fire, Context ctx) {
  while (!ctx.Cancelled()) {
    auto now = clock_.Now();
    // Next is strictly after now, so a minute that has just fired is not picked again.
    auto next = spec.Next(now);
    if (!next) return;
    if (clock_.Sleep(*next - now, ctx)) return;
    // The clock may have been set back meanwhile: fire only when due.
    if (clock_.Now() < *next) continue;
    // A task of its own, so a long firing does not hold up the loop; firings may therefore
    // overlap.
    tasks_.Go("cron firing", fire);
  }
}

}  // namespace qv::agent::av::scanner
