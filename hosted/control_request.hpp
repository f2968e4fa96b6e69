#pragma once
// A call to the control server: its API path under the control URL, with a bearer token.
#include <string>
#include <string_view>

#include "net/client.hpp"

namespace cv::hosted {

// The most of a control-server reply any caller reads.
inline constexpr size_t kControlReplyLimit = 4u << 20;

// `apiPath` is taken as already encoded (net::encodePathSegment for ids in it).
Result<net::ClientRequest> controlRequest(std::string method, const std::string& baseUrl, std::string_view apiPath,
                                          const std::string& token);

}  // namespace cv::hosted
