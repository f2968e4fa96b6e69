#pragma once
// Where the node's periodic status goes: the control server's device record.
#include <memory>
#include <string>

#include "ai/records.hpp"
#include "base/context.hpp"
#include "net/client.hpp"

namespace cv::ai {

class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual Status report(const Context& ctx, const StatusUpdate& update) = 0;
};

// PATCH <base>/api/devices/<id>/ai-status with the device token. Anything but 200 fails
// with "ai-status HTTP <status>: <body>".
class ControlPlaneStatus final : public StatusReporter {
 public:
  static constexpr Duration kTimeout = std::chrono::seconds(10);
  ControlPlaneStatus(std::string baseURL, std::string deviceId, std::string token,
                     std::shared_ptr<net::Client> client = nullptr);
  Status report(const Context& ctx, const StatusUpdate& update) override;

 private:
  std::string baseURL_;
  std::string deviceId_;
  std::string token_;
  std::shared_ptr<net::Client> client_;
};

}  // namespace cv::ai
