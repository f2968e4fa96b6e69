#pragma once
// Why dialing the tunnel endpoint failed, with the HTTP status when the endpoint refused
// the WebSocket upgrade (401 or 403 mean the device token was refused).
#include <string>

#include "base/error.hpp"

namespace cv::tunnel {

struct DialError {
  Error err;
  int status = 0;  // the refusing reply's status; 0 when no reply came
  // "tunnel dial (HTTP 403): <err>" for a refused upgrade, else the error as it is.
  Error error() const;
};

}  // namespace cv::tunnel
