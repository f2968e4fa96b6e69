#pragma once
// What a hosted gateway needs of the reverse-tunnel hub: a way to send an HTTP request to
// one of the user's devices through the tunnel that device keeps open.
#include <memory>
#include <optional>
#include <string>

#include "net/client.hpp"

namespace cv::gateway {

// Sends one request over a tunnel and gives the response as soon as its head arrived.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<std::unique_ptr<net::Response>> roundTrip(const Context& ctx, net::ClientRequest req) = 0;
};

class TunnelHub {
 public:
  virtual ~TunnelHub() = default;
  // The tunnel of this device of the user; null when the hub holds none.
  virtual std::shared_ptr<RoundTripper> forDevice(const std::string& userId, const std::string& deviceId) = 0;
  struct DeviceTunnel {
    std::string deviceId;
    std::shared_ptr<RoundTripper> tripper;
  };
  // Any device of the user whose tunnel the hub holds.
  virtual std::optional<DeviceTunnel> anyDevice(const std::string& userId) = 0;
};

}  // namespace cv::gateway
