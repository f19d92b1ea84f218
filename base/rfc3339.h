#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// An instant with the zone offset it was read or taken with. The default value is the zero
// time, which prints as 0001-01-01T00:00:00Z. Copyable value; no shared state.
class Time {
 public:
  using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;

  Time() = default;
  Time(Nanos utc, int offset_seconds) : set_(true), utc_(utc), offset_(offset_seconds) {}

  // The current time with the machine's local zone offset.
  static Time Now();
  // The current time in UTC.
  static Time NowUtc();
  static Time FromUnixNanos(std::int64_t ns, int offset_seconds = 0);

  bool IsZero() const { return !set_; }
  Nanos Utc() const { return utc_; }
  int OffsetSeconds() const { return offset_; }
  std::int64_t UnixNanos() const { return utc_.time_since_epoch().count(); }
  std::int64_t Unix() const;  // whole seconds, rounded down

  // The same instant in another zone offset.
  Time In(int offset_seconds) const { return set_ ? Time(utc_, offset_seconds) : Time(); }
  Time Add(std::chrono::nanoseconds d) const { return set_ ? Time(utc_ + d, offset_) : Time(); }

  // Differences and comparisons of instants; the zero time is before every other time.
  friend std::chrono::nanoseconds operator-(const Time& a, const Time& b);
  friend bool operator==(const Time& a, const Time& b) {
    return a.set_ == b.set_ && (!a.set_ || a.utc_ == b.utc_);
  }
  friend bool operator<(const Time& a, const Time& b) {
    if (!a.set_ || !b.set_) return !a.set_ && b.set_;
    return a.utc_ < b.utc_;
  }
  friend bool operator>(const Time& a, const Time& b) { return b < a; }
  friend bool operator<=(const Time& a, const Time& b) { return !(b < a); }
  friend bool operator>=(const Time& a, const Time& b) { return !(a < b); }

 private:
  bool set_ = false;
  Nanos utc_{};
  int offset_ = 0;
};

// "2006-01-02T15:04:05.999999999-07:00": fraction without trailing zeros (none when whole),
// "Z" for offset zero. The zero time gives "0001-01-01T00:00:00Z".
std::string FormatRfc3339Nano(const Time& t);
// "2006-01-02T15:04:05-07:00", whole seconds.
std::string FormatRfc3339(const Time& t);

// Parses RFC 3339 with an optional fraction of up to nine digits, keeping the offset.
// "0001-01-01T00:00:00Z" parses to the zero time.
Result<Time> ParseRfc3339(std::string_view text);

}  // namespace base
