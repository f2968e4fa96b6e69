#pragma once
// Where a request that came through the tunnel goes, and who picks it.
#include <functional>
#include <string>

#include "base/error.hpp"
#include "net/server.hpp"

namespace cv::tunnel {

struct Target {
  std::string baseUrl;  // scheme, host and port; the request's path and query are appended
  // Lower-case hex SHA-256 of the only certificate to trust (a gateway of this process).
  std::string pinnedSha256;
  // Accept any certificate: only for a loopback server nobody can vouch for.
  bool skipVerify = false;
};

// Picks the target of a request and may change the request's fields first (the device
// token for the gateways). An error is answered with 502 and its text.
using Resolver = std::function<Result<Target>(net::Request& req)>;

}  // namespace cv::tunnel
