#include "base/rfc3339.h"

#include <ctime>

#include <fmt/format.h>

namespace base {
namespace {

using std::chrono::nanoseconds;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// Writes `v` (0..99) as two digits.
char* Put2(char* p, std::int64_t v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

std::string Format(const Time& t, bool with_fraction) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  std::int64_t local_ns = t.UnixNanos() + static_cast<std::int64_t>(t.OffsetSeconds()) * 1000000000;
  std::int64_t secs = FloorDiv(local_ns, 1000000000);
  std::int64_t frac = local_ns - secs * 1000000000;
  std::int64_t days = FloorDiv(secs, 86400);
  std::int64_t sod = secs - days * 86400;
  Civil c = CivilFromDays(days);
  const int off = t.OffsetSeconds();
  const int off_abs = off < 0 ? -off : off;
  if (c.y < 0 || c.y > 9999 || off_abs / 3600 > 99) {
    // Out of the usual range: the general (slower) way.
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.y, c.m, c.d,
                                  sod / 3600, (sod / 60) % 60, sod % 60);
    if (with_fraction && frac != 0) {
      std::string digits = fmt::format("{:09d}", frac);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    if (off == 0) return out + "Z";
    return out + fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', off_abs / 3600,
                             (off_abs / 60) % 60);
  }
  // Written digit by digit: times are formatted for every record and event.
  char buf[48];
  char* p = Put2(buf, c.y / 100);
  p = Put2(p, c.y % 100);
  *p++ = '-';
  p = Put2(p, c.m);
  *p++ = '-';
  p = Put2(p, c.d);
  *p++ = 'T';
  p = Put2(p, sod / 3600);
  *p++ = ':';
  p = Put2(p, (sod / 60) % 60);
  *p++ = ':';
  p = Put2(p, sod % 60);
  if (with_fraction && frac != 0) {
    *p++ = '.';
    char* digits = p;
    for (int i = 8; i >= 0; i--) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    p = digits + 9;
    while (p[-1] == '0') p--;  // the fraction is not zero: a digit other than 0 stays
  }
  if (off == 0) {
    *p++ = 'Z';
  } else {
    *p++ = off < 0 ? '-' : '+';
    p = Put2(p, off_abs / 3600);
    *p++ = ':';
    p = Put2(p, (off_abs / 60) % 60);
  }
  return std::string(buf, p);
}

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Time Time::Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return Time(std::chrono::time_point_cast<nanoseconds>(now), static_cast<int>(tm.tm_gmtoff));
}

Time Time::NowUtc() {
  return Time(std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()), 0);
}

Time Time::FromUnixNanos(std::int64_t ns, int offset_seconds) {
  return Time(Nanos(nanoseconds(ns)), offset_seconds);
}

std::int64_t Time::Unix() const { return FloorDiv(UnixNanos(), 1000000000); }

std::chrono::nanoseconds operator-(const Time& a, const Time& b) {
  // The zero time lies far before any representable instant; clamp instead of overflowing.
  if (a.IsZero() && b.IsZero()) return nanoseconds(0);
  if (a.IsZero()) return nanoseconds::min();
  if (b.IsZero()) return nanoseconds::max();
  return a.utc_ - b.utc_;
}

std::string FormatRfc3339Nano(const Time& t) { return Format(t, true); }
std::string FormatRfc3339(const Time& t) { return Format(t, false); }

Result<Time> ParseRfc3339(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("cannot parse \"{}\" as RFC 3339 time", s)); };
  int y, mo, d, h, mi, se;
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
      !Digits(s, 17, 2, &se)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) {
        frac = frac * 10 + (s[pos] - '0');
        n++;
      }
      pos++;
    }
    if (n == 0) return bad();
    for (; n < 9; n++) frac *= 10;
  }
  if (pos >= s.size()) return bad();
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    pos++;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && frac == 0 && offset == 0) {
    return Time();
  }
  std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  // Years far from 1970 do not fit in 64-bit nanoseconds.
  if (secs < -9200000000LL || secs > 9200000000LL) return bad();
  return Time::FromUnixNanos(secs * 1000000000 + frac, offset);
}

}  // namespace base
