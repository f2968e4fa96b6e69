#include "storage/byte_range.hpp"

#include <charconv>

#include "base/text.hpp"

namespace cv::storage {

namespace {
std::optional<int64_t> number(std::string_view s) {
  s = trimSpace(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}
}  // namespace

RangeResult parseRange(std::string_view header, int64_t size) {
  RangeResult whole{RangeKind::Whole, {0, size}};
  header = trimSpace(header);
  if (!startsWith(header, "bytes=")) return whole;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return whole;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view first = trimSpace(spec.substr(0, dash)), last = trimSpace(spec.substr(dash + 1));
  if (first.empty()) {  // the last n bytes
    auto n = number(last);
    if (!n) return whole;
    if (*n == 0 || size == 0) return {RangeKind::Unsatisfiable, {}};
    int64_t len = std::min(*n, size);
    return {RangeKind::Partial, {size - len, len}};
  }
  auto start = number(first);
  if (!start) return whole;
  if (*start >= size) return {RangeKind::Unsatisfiable, {}};
  int64_t end = size - 1;
  if (!last.empty()) {
    auto e = number(last);
    if (!e || *e < *start) return whole;
    end = std::min(*e, size - 1);
  }
  return {RangeKind::Partial, {*start, end - *start + 1}};
}

}  // namespace cv::storage
