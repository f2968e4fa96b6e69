#pragma once
// Tests only: a device serving a tunnel over an in-memory pipe, with this project's control
// side (a yamux server and the round tripper) at the other end.
#include <memory>
#include <thread>

#include "testing/memory_pipe.hpp"
#include "ai/tunnel/hub.hpp"
#include "ai/tunnel/serve.hpp"

namespace cv::tunnel::testing {

inline ServeOptions quietServe() {
  ServeOptions o;
  o.yamux.enableKeepAlive = false;
  return o;
}

class PipeTunnel {
 public:
  explicit PipeTunnel(Resolver resolver, ServeOptions opts = quietServe()) : resolver_(std::move(resolver)) {
    auto pipe = cv::testing::memoryPipe();
    yamux::Config control;
    control.enableKeepAlive = false;
    controlSide = std::shared_ptr<yamux::Session>(yamux::Session::server(std::move(pipe.b), control));
    tripper = std::make_shared<SessionRoundTripper>(controlSide);
    device_ = std::thread([this, conn = std::move(pipe.a), opts]() mutable {
      served = serve(deviceCtx_, std::move(conn), resolver_, opts);
    });
  }
  ~PipeTunnel() { stop(); }
  // Ends the device side; what serve() returned is in `served` afterwards.
  void stop() {
    deviceCtx_.cancel();
    if (device_.joinable()) device_.join();
  }

  std::shared_ptr<yamux::Session> controlSide;
  std::shared_ptr<SessionRoundTripper> tripper;
  Status served;

 private:
  Resolver resolver_;
  Context deviceCtx_;
  std::thread device_;
};

// A resolver that sends everything to `baseUrl`.
inline Resolver fixedTarget(std::string baseUrl) {
  return [baseUrl](net::Request&) -> Result<Target> {
    Target t;
    t.baseUrl = baseUrl;
    return t;
  };
}

}  // namespace cv::tunnel::testing
