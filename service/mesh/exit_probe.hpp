#pragma once
// Whether traffic gets out: a TCP connection to a well-known address, closed as soon as it
// is made. While the exit client's split routes are in place, it goes through the gateway.
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"

namespace cv::mesh {

using ConnectivityProbe = std::function<bool(const Context& ctx)>;

// True when host:port accepts a connection within `timeout` (and before `ctx` ends).
ConnectivityProbe tcpConnectProbe(std::string host, int port, Duration timeout);

}  // namespace cv::mesh
