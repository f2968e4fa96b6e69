/*
 * Fits the reverse tunnel's hub to the gateway's own interfaces. A lookup goes to the wrapped hub,
 * and the round tripper it finds is put in a new adapter that forwards requests unchanged.
 * Adapters share ownership of what they wrap.
 */
#include "gateway/tunnel_hub_adapter.hpp"

namespace cv::gateway {
namespace {

class TripperAdapter final : public RoundTripper {
 public:
  explicit TripperAdapter(std::shared_ptr<tunnel::RoundTripper> t) : t_(std::move(t)) {}
  Result<std::unique_ptr<net::Response>> roundTrip(const Context& ctx, net::ClientRequest req) override {
    return t_->roundTrip(ctx, std::move(req));
  }

 private:
  std::shared_ptr<tunnel::RoundTripper> t_;
};

class HubAdapter final : public TunnelHub {
 public:
  explicit HubAdapter(std::shared_ptr<tunnel::Hub> hub) : hub_(std::move(hub)) {}
  std::shared_ptr<RoundTripper> forDevice(const std::string& userId, const std::string& deviceId) override {
    auto t = hub_->roundTripper(userId, deviceId);
    // A null must stay null: wrapped, it would look like a tunnel to the caller and be
    // dereferenced at the first request.
    return t ? std::make_shared<TripperAdapter>(std::move(t)) : nullptr;
  }
  std::optional<DeviceTunnel> anyDevice(const std::string& userId) override {
    auto found = hub_->anyRoundTripper(userId);
    if (!found) return std::nullopt;
    return DeviceTunnel{found->deviceId, std::make_shared<TripperAdapter>(std::move(found->tripper))};
  }

 private:
  std::shared_ptr<tunnel::Hub> hub_;
};

}  // namespace

std::shared_ptr<TunnelHub> tunnelHubOf(std::shared_ptr<tunnel::Hub> hub) { return std::make_shared<HubAdapter>(std::move(hub)); }

}  // namespace cv::gateway
