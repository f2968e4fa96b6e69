#pragma once
// Route rule conditions: one request attribute compared with a configured value.
#include <cstdint>
#include <string_view>

#include "gateway/route_config.hpp"
#include "gateway/route_context.hpp"

namespace cv::gateway {

// Whether the condition holds for the request; unknown attributes never hold.
bool matchCondition(const Condition& c, const RouteCtx& rc);

// "gt", "lt", "gte", "lte" compare both sides as decimal numbers (a side that is no number
// fails the condition); any other op goes to cmpStr.
bool cmpValue(std::string_view attr, std::string_view op, std::string_view value);
// "eq"/"ne" ignore case, "in" takes a comma-separated list, "contains" a non-empty
// attribute holding the value in any case; other ops fail.
bool cmpStr(std::string_view attr, std::string_view op, std::string_view value);
// The value read as a whole number; "eq", "ne", "gt", "lt", "gte", "lte".
bool cmpNum(int64_t attr, std::string_view op, std::string_view value);

}  // namespace cv::gateway
