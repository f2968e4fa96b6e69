#pragma once
// RFC 3339 times as Go writes and reads them: "2006-01-02T15:04:05+07:00", local time with
// its offset, whole seconds ("Z" for a zero offset).
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace cv::service {

std::string formatRfc3339Local(TimePoint t);
// Accepts fractional seconds and any offset; the date and time fields are range-checked.
Result<TimePoint> parseRfc3339(std::string_view text);

}  // namespace cv::service
