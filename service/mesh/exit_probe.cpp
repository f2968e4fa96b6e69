#include "service/mesh/exit_probe.hpp"

#include "net/dial.hpp"

namespace cv::mesh {

ConnectivityProbe tcpConnectProbe(std::string host, int port, Duration timeout) {
  return [host = std::move(host), port, timeout](const Context& ctx) {
    auto conn = net::dial(ctx, host, port, net::DialOptions{.dialTimeout = timeout});
    return conn.has_value();  // the connection closes as it goes out of scope
  };
}

}  // namespace cv::mesh
