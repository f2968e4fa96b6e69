/*
 * Turns a Range header value into one start and length, or into a verdict for the whole file or a
 * refusal. parseRange() walks the comma-separated list, parseOne() judges each element against the
 * file size, and number() reads the digits. The verdict follows from two tallies: elements seen
 * and elements that can be served.
 */
#include "storage/byte_range.hpp"

#include <charconv>
#include <optional>

#include "base/text.hpp"

namespace cv::storage {

namespace {

// A range list longer than this is refused rather than walked.
constexpr size_t kMaxRanges = 100;

// Digits only, within int64.
std::optional<int64_t> number(std::string_view s) {
  s = trimSpace(s);
  // from_chars would accept a minus sign, so the first character must be a digit.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters fail as well: "1-2" stops at the dash, before the end.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

enum class One { Invalid, Unsatisfiable, Satisfiable };

One parseOne(std::string_view spec, int64_t size, ByteRange& out) {
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return One::Invalid;
  std::string_view first = trimSpace(spec.substr(0, dash)), last = trimSpace(spec.substr(dash + 1));
  if (first.empty()) {  // the last n bytes
    auto n = number(last);
    if (!n) return One::Invalid;
    if (*n == 0 || size == 0) return One::Unsatisfiable;
    // A suffix longer than the file is cut: 30 of 10 bytes gives start 0, length 10.
    int64_t len = std::min(*n, size);
    out = {size - len, len};
    return One::Satisfiable;
  }
  auto start = number(first);
  if (!start) return One::Invalid;
  int64_t end = size - 1;
  if (!last.empty()) {
    auto e = number(last);
    // Compared before clamping, so 3-2 is malformed, while 7-100 in 10 bytes ends at 9 with length
    // 3.
    if (!e || *e < *start) return One::Invalid;
    end = std::min(*e, size - 1);
  }
  if (*start >= size) return One::Unsatisfiable;
  out = {*start, end - *start + 1};
  return One::Satisfiable;
}

}  // namespace

RangeResult parseRange(std::string_view header, int64_t size) {
  RangeResult whole{RangeKind::Whole, {0, size}};
  RangeResult unsatisfiable{RangeKind::Unsatisfiable, {}};
  header = trimSpace(header);
  if (!startsWith(header, "bytes=")) return whole;  // no header, or a unit this server does not serve
  std::string_view list = header.substr(6);
  size_t ranges = 0, satisfiable = 0;
  ByteRange first;
  // The second condition lets an empty list in once; it leaves through the break with no range
  // counted and is refused.
  while (!list.empty() || ranges == 0) {
    size_t comma = list.find(',');
    std::string_view spec = trimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (spec.empty()) {
      if (comma == std::string_view::npos) break;
      continue;  // empty list elements are allowed
    }
    if (++ranges > kMaxRanges) return unsatisfiable;
    ByteRange r;
    switch (parseOne(spec, size, r)) {
      case One::Invalid:
        // One malformed element refuses the list, even after satisfiable ones.
        return unsatisfiable;
      case One::Unsatisfiable:
        break;
      case One::Satisfiable:
        if (satisfiable++ == 0) first = r;
        break;
    }
  }
  if (satisfiable == 0) return unsatisfiable;
  // Unsatisfiable elements count here too, so "0-1,20-30" gives the whole file and not a partial
  // one.
  if (ranges > 1) return whole;
  return {RangeKind::Partial, first};
}

}  // namespace cv::storage
