#include "base/integer_text.hpp"

#include <charconv>

namespace cv {

std::optional<int64_t> parseInt64(std::string_view text) {
  // from_chars takes a '-' but not a '+'; a sign must still be followed by a digit.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || stop != end || text.empty()) return std::nullopt;
  return value;
}

}  // namespace cv
