/*
 * Converts between time points, RFC 3339 text and calendar fields. DateTime sits in the middle:
 * whole seconds in UTC, a fraction of a second and the offset from UTC. Formatting goes from a
 * time point through DateTimeOf and WallClockOf to text; parsing goes from ParseDateTime to a
 * DateTime, which ParseRFC3339 narrows to a time point. ZeroTime is a sentinel that both
 * directions handle apart from ordinary times.
 */
#include "lib/timefmt/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace korvel::timefmt {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Seconds east of UTC of the local zone at t.
long LocalOffset(std::time_t t) {
  // The offset is looked up for t itself, because daylight saving makes it vary over the year.
  std::tm local{};
  localtime_r(&t, &local);
  return local.tm_gmtoff;
}

// Reads exactly n decimal digits at pos. It checks the bounds itself, and out is meaningful only
// when it returns true.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// Nanosecond time points span only the years 1678 to 2262, so the zero time
// of the records is a sentinel rather than the instant itself.
TimePoint ZeroTime() { return TimePoint::min(); }

bool IsZero(TimePoint t) { return t == ZeroTime(); }

DateTime DateTimeOf(TimePoint t, seconds offset) {
  // Rounding down keeps the fraction from being negative before 1970: -0.25 s becomes -1 s and
  // 0.75 s.
  const auto whole = std::chrono::floor<seconds>(t);
  return {.seconds = whole, .fraction = t - whole, .offset = offset};
}

std::string FormatRFC3339Nano(TimePoint t, bool utc) {
  // The sentinel is not an instant in year 1, so it has to be caught before any conversion.
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  const auto whole = std::chrono::floor<seconds>(t);
  return FormatRFC3339Nano(
      DateTimeOf(t, seconds(utc ? 0 : LocalOffset(static_cast<std::time_t>(whole.time_since_epoch().count())))));
}

WallClock WallClockOf(const DateTime& t) {
  // Adding the offset makes the calendar arithmetic yield local fields; the sum is not an instant
  // in UTC any more.
  const auto wall = t.seconds + t.offset;
  const auto day = std::chrono::floor<days>(wall);
  const year_month_day ymd{day};
  const std::chrono::hh_mm_ss<seconds> tod{wall - day};
  return {.year = static_cast<int>(ymd.year()),
          .month = static_cast<unsigned>(ymd.month()),
          .day = static_cast<unsigned>(ymd.day()),
          .hours = tod.hours().count(),
          .minutes = tod.minutes().count(),
          .seconds = static_cast<long>(tod.seconds().count())};
}

std::string FormatRFC3339Nano(const DateTime& t) {
  const WallClock c = WallClockOf(t);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hours, c.minutes, c.seconds);
  if (t.fraction.count() != 0) {
    // Nine digits keep the leading zeros: 5 ms gives 005000000, trimmed to 005. The fraction is
    // not zero here, so the trimming stops at a digit.
    std::string digits = fmt::format("{:09}", t.fraction.count());
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  const long offset = static_cast<long>(t.offset.count());
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // Hours and minutes are taken from the absolute value: -12600 gives 3 and 30, printed as -03:30.
  long abs = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02}:{:02}", sign, abs / 3600, (abs / 60) % 60);
}

Result<DateTime> ParseDateTime(std::string_view s) {
  auto bad = [&] { return Failf("parsing time {:?}: not an RFC 3339 time", std::string(s)); };
  int y, mo, d, h, mi, se;
  // The order matters: the length of 19 is checked before any separator is indexed, and each field
  // is set by Digits before it is used below.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                     std::chrono::day(static_cast<unsigned>(d))};
  // Second 60 is accepted for leap seconds and rolls over into the next minute in the sum below.
  // ok() refuses days such as February 30.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return bad();
  size_t pos = 19;
  long frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit counts 100000000 ns, so .25 gives 250000000. After nine digits scale is 0,
      // and further digits are accepted but dropped without rounding.
      if (scale > 0) frac += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om)) {
      return bad();
    }
    // +05:30 gives 19800 seconds, and a minus sign negates the whole sum.
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text left over after the zone makes the time invalid.
  if (pos != s.size()) return bad();
  // The fields are local time, so the offset is subtracted to reach UTC: 12:00+05:30 is stored as
  // 06:30.
  const auto wall = sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + seconds(se);
  return DateTime{.seconds = wall - seconds(offset), .fraction = nanoseconds(frac), .offset = seconds(offset)};
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto parsed = ParseDateTime(s);
  if (!parsed) return Fail(parsed.error());
  // Stands before the year check, so that a default DateTime at offset 0 gives the sentinel
  // whatever its year.
  if (parsed->seconds == DateTime{}.seconds && parsed->fraction.count() == 0 && parsed->offset.count() == 0) {
    return ZeroTime();
  }
  const int year = WallClockOf(*parsed).year;
  // Nanoseconds in 64 bits cover 1677 and 2262 only in part, so only the full years between them
  // are accepted and the conversion below cannot overflow.
  if (year < 1678 || year > 2261) return Failf("parsing time {:?}: year out of range", std::string(s));
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(parsed->seconds.time_since_epoch() + parsed->fraction));
}

}  // namespace korvel::timefmt
