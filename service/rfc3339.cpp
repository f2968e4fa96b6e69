/*
 * Converts between time points and RFC 3339 text. Formatting goes through the local time zone and
 * drops fractions. Parsing checks the fixed-width fields by position, then reads an optional
 * fraction and a zone, and shifts the result to UTC.
 */
#include "service/rfc3339.hpp"

#include <fmt/format.h>

#include <ctime>

namespace cv::service {
namespace {

// Reads exactly n decimal digits at pos; signs and spaces fail, as does a field that runs past the
// end.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int daysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::string formatRfc3339Local(TimePoint t) {
  // Flooring moves times before 1970 to the earlier second: half a second before the epoch gives
  // -1, where truncation would give 0.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  // An offset of -12600 seconds prints as -03:30; the sign is taken off first so that both
  // divisions work on a positive number.
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

Result<TimePoint> parseRfc3339(std::string_view s) {
  auto bad = [&] { return fail("parsing time " + std::string(s) + ": not RFC 3339"); };
  int year, month, day, hour, minute, second;
  // The length test must come before the separators are indexed; 20 characters is the shortest
  // form, ending in Z.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return bad();
  // The month is checked first because daysIn indexes its table with it. Second 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 || second > 59)
    return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    // The first digit is worth 100,000,000 ns, so .25 gives 250,000,000. After nine digits the
    // scale is 0 and further digits add nothing.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return bad();
  }
  long offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600L + om * 60L) * (zone[0] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // The offset is subtracted because local time runs ahead of UTC for a plus sign: 15:04:05+07:00
  // is 08:04:05 UTC.
  std::time_t utc = timegm(&tm) - offset;
  // A time point counts nanoseconds in 64 bits (years 1678 to 2261); times beyond stay at
  // the ends instead of wrapping around.
  constexpr std::time_t kLimit = 9'000'000'000;
  if (utc < -kLimit) return TimePoint::min();
  if (utc > kLimit) return TimePoint::max();
  return std::chrono::system_clock::from_time_t(utc) + std::chrono::nanoseconds(nanos);
}

}  // namespace cv::service
