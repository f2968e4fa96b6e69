#pragma once
// The status a hosted server reports to the control server: the PATCH of its record on
// the device, with the device token, that the heartbeat sends once a minute.
#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "hosted/auth_latch.hpp"
#include "net/client.hpp"

namespace cv::hosted {

// Where a server's periodic status goes; `Update` is that server's status record.
template <class Update>
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual Status report(const Context& ctx, const Update& update) = 0;
  // The device token this reporter sends; empty when it has none.
  virtual std::string deviceToken() const { return {}; }
};

struct StatusTarget {
  std::string baseUrl;   // the control server
  std::string deviceId;  // this device
  std::string token;     // the device token
  std::shared_ptr<net::Client> client;  // null: one with kStatusCallTimeout
};
inline constexpr Duration kStatusCallTimeout = std::chrono::seconds(10);

// One server's record on the device: PATCH <base>/api/devices/<device>/<name>.
struct StatusRecord {
  std::string name;           // "ai-status", "storage-status"
  std::string refusalPrefix;  // a status other than 200 fails with "<prefix> <status>: <body>"
  // When set: no call while it is latched, a 401 feeds it and fails with errAuthExpired,
  // a 200 clears it.
  AuthLatch* latch = nullptr;
};

// Sends a status body, already JSON, to one record.
class StatusPatch {
 public:
  StatusPatch(StatusTarget target, StatusRecord record);
  Status send(const Context& ctx, std::string jsonBody);
  const std::string& deviceToken() const { return target_.token; }

 private:
  StatusTarget target_;
  StatusRecord record_;
};

// A StatusReporter that PATCHes `body(update)` to its record.
template <class Update>
class ControlPlaneStatus final : public StatusReporter<Update> {
 public:
  using Body = std::function<std::string(const Update&)>;
  ControlPlaneStatus(StatusTarget target, StatusRecord record, Body body)
      : patch_(std::move(target), std::move(record)), body_(std::move(body)) {}
  Status report(const Context& ctx, const Update& update) override { return patch_.send(ctx, body_(update)); }
  std::string deviceToken() const override { return patch_.deviceToken(); }

 private:
  StatusPatch patch_;
  Body body_;
};

}  // namespace cv::hosted
