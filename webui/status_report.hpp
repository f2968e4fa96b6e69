#pragma once
// The front end's state as the control server's device record shows it.
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/client.hpp"

namespace cv::webui {

// "missing", "downloading", "installing", "starting", "running" or "error".
struct WebUIStatus {
  std::string state;
  int port = 0;
  bool onboarding = false;
  std::string lastError;
};

std::string webUIStatusJson(const WebUIStatus& status);

inline constexpr Duration kWebUIStatusTimeout = std::chrono::seconds(8);

// PATCH <base>/api/devices/<id>/webui-status with the device token. Anything but 200 fails
// with "webui-status HTTP <status>: <body>".
Status reportWebUIStatus(const Context& ctx, const std::string& baseUrl, const std::string& deviceId,
                         const std::string& token, const WebUIStatus& status,
                         std::shared_ptr<net::Client> client = nullptr);

}  // namespace cv::webui
