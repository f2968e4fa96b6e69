#pragma once
// WireGuard's text configuration protocol over the device's Unix socket
// (/var/run/wireguard/<name>.sock). One connection per operation: the device does not
// answer a second operation on a reused connection reliably, and a blank line ends a set.
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace cv::platform {

inline constexpr const char* kWireGuardSocketDir = "/var/run/wireguard";

struct UapiSocketOptions {
  Duration timeout = std::chrono::seconds(5);  // per operation
};

// Sends "set=1\n" + text + "\n" and reads the errno reply. `text` must not hold a blank line.
Status uapiSet(const Context& ctx, const std::string& socketPath, std::string_view text, UapiSocketOptions opts = {});
// Sends "get=1\n\n" and gives the configuration lines before "errno=0".
Result<std::string> uapiGet(const Context& ctx, const std::string& socketPath, UapiSocketOptions opts = {});

}  // namespace cv::platform
