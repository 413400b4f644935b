#include "platform/base/timefmt.h"

#include <ctime>
#include <type_traits>

#include "platform/base/fmt.h"
#include "platform/base/text.h"

namespace platform {

using std::chrono::system_clock;

namespace {

// The bounds UtcTime names are those of 64-bit nanoseconds.
static_assert(std::is_same_v<system_clock::duration, std::chrono::nanoseconds>);
constexpr int64_t kNanosPerSecond = 1000000000;

}  // namespace

std::optional<system_clock::time_point> UtcTime(int year, int month, int day, int hour, int minute,
                                                int second, int64_t nanos) {
  // Plain arithmetic on the civil calendar: every field carries over
  // linearly, as timegm's normalisation does, without its time-zone work.
  int64_t m = static_cast<int64_t>(month) - 1;
  int64_t years = m >= 0 ? m / 12 : -((11 - m) / 12);
  m -= years * 12;
  const int64_t y = year + years;
  // A year the calendar type cannot hold lies far beyond the clock.
  if (y < static_cast<int>(std::chrono::year::min()) || y > static_cast<int>(std::chrono::year::max())) {
    return std::nullopt;
  }
  const std::chrono::sys_days first =
      std::chrono::year{static_cast<int>(y)} / std::chrono::month{static_cast<unsigned>(m + 1)} / 1;
  // Whole seconds in 64 bits, where no int field can overflow them; the
  // nanoseconds are counted only once the instant is known to fit.
  int64_t secs = (first.time_since_epoch().count() + static_cast<int64_t>(day) - 1) * 86400 +
                 static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second +
                 nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  // Both parts of one sign, so that the sum overflows exactly when the
  // instant lies beyond the clock.
  if (secs < 0 && nanos > 0) {
    secs++;
    nanos -= kNanosPerSecond;
  } else if (secs > 0 && nanos < 0) {
    secs--;
    nanos += kNanosPerSecond;
  }
  int64_t count;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &count) || __builtin_add_overflow(count, nanos, &count)) {
    return std::nullopt;
  }
  return system_clock::time_point(system_clock::duration(count));
}

std::string FormatRFC3339Nano(system_clock::time_point t) {
  // Seconds and nanoseconds from the count itself: rounding down to whole
  // seconds in the clock's own type would leave its range below 1677-09-21T00:12:44Z.
  const int64_t count = t.time_since_epoch().count();
  int64_t nanos = count % kNanosPerSecond;
  std::time_t tt = count / kNanosPerSecond;
  if (nanos < 0) {
    tt--;
    nanos += kNanosPerSecond;
  }
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                            tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos > 0) {
    std::string frac = Sprintf("%09d", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

Result<system_clock::time_point> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time %q as RFC 3339: bad format", s); };
  int year, mon, day, hh, mm, ss;
  if (s.size() < 20 || !FixedDigits(s, 0, 4, year) || s[4] != '-' || !FixedDigits(s, 5, 2, mon) ||
      s[7] != '-' || !FixedDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !FixedDigits(s, 11, 2, hh) || s[13] != ':' || !FixedDigits(s, 14, 2, mm) || s[16] != ':' ||
      !FixedDigits(s, 17, 2, ss)) {
    return bad();
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mon < 1 || mon > 12 || day < 1 || day > kDays[mon - 1] || hh > 23 || mm > 59 || ss > 59) {
    return Errorf("parsing time %q: field out of range", s);
  }
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (mon == 2 && day == 29 && !leap) return Errorf("parsing time %q: day out of range", s);
  size_t i = 19;
  int64_t nanos = 0;
  if (s[i] == '.' || s[i] == ',') {
    ++i;
    size_t start = i;
    int64_t scale = 1000000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 1) {
        scale /= 10;
        nanos += (s[i] - '0') * scale;
      }
      ++i;
    }
    if (i == start) return bad();
  }
  int offset = 0;
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !FixedDigits(zone, 1, 2, oh) ||
        zone[3] != ':' || !FixedDigits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
  }
  auto t = UtcTime(year, mon, day, hh, mm, ss - offset, nanos);
  if (!t) return Errorf("parsing time %q: outside the range of times (1677-09-21 to 2262-04-11)", s);
  return *t;
}

std::string FormatLocalTime(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace platform
