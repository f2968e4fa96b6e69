#pragma once
// Whole numbers written as text by someone else (query strings, headers, arguments): the
// entire text must be the number, so "12abc", " 5" or an overflowing value is no number.
#include <cstdint>
#include <optional>
#include <string_view>

namespace cv {

// An optional '+' or '-' and decimal digits, nothing else; none when the text is anything
// else or the value does not fit.
std::optional<int64_t> parseInt64(std::string_view text);

}  // namespace cv
