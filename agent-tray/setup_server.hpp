#pragma once
// The local sign-in page. It sends the browser to the control server's sign-in with a
// callback address on this server that carries a state value of this run; the token that
// comes back on the callback signs the device in, once. A callback without this run's
// state is refused, so no other site can sign the device into an account of its own.
#include <functional>
#include <string>

#include "agent-tray/config.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"

namespace cv::tray {

struct SetupServerOptions {
  Duration shutdownDelay = std::chrono::seconds(2);  // after the first "connected" page
  Duration shutdownGrace = std::chrono::seconds(3);
  std::string hostName;  // the new configuration's device name
};

struct SetupCallbacks {
  std::function<void(const std::string& pageUrl)> onAddress;
  std::function<void(const AppConfig& cfg)> onSignedIn;
  std::function<Status(const std::string& url)> openBrowser;
};

// Serves on 127.0.0.1 until sign-in completes or `ctx` ends; blocks.
void runSetupServer(const Context& ctx, ControlUrlSource& controlUrl, const SetupCallbacks& callbacks,
                    const SetupServerOptions& opts, Clock& clock = systemClock());

}  // namespace cv::tray
