#pragma once
// Internal to net/: checks on a request's head that do not need the parser.
#include <string>
#include <string_view>

#include "net/server.hpp"

namespace cv::net {

// Fills the request line parts (target, raw and decoded path, raw query, host of an
// absolute-form target); false when the target is not usable.
bool parseTarget(std::string_view target, Request& req);
// Why a request's framing headers cannot be trusted, or "" when they can. A body is framed
// by chunked coding or by its length, never both, and chunked must be the last coding; one
// Host only.
std::string framingError(const Headers& h);
// True when the comma-separated list holds the token, compared without case.
bool hasToken(std::string_view list, std::string_view token);

}  // namespace cv::net
