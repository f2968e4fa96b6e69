#pragma once
// The tray's calls to the control server: register, rename, fetch configuration,
// heartbeat, the configuration event stream and the tunnel health report. Every call
// carries the configuration's token; status 401 gives the one auth-expired error.
#include <functional>
#include <string>
#include <vector>

#include "agent-tray/config.hpp"
#include "base/context.hpp"

namespace cv::tray {

// "auth expired": compare with Error::is.
const Error& errAuthExpired();

struct ControlApiOptions {
  Duration callTimeout = std::chrono::seconds(10);  // every call but the event stream
  std::string platform = "windows";                 // what registration reports
  std::string hostName;                             // "reported_name"
};

struct TunnelHealth {
  std::string id;
  bool localUp = false;
};

// The device name registration reports and the token go in `cfg`; the control URL too.
// A URL that would carry the token in clear to a remote host is refused before sending.
Result<std::string> registerDevice(const Context& ctx, const AppConfig& cfg, const ControlApiOptions& opts);
Status renameDevice(const Context& ctx, const AppConfig& cfg, const std::string& name, const ControlApiOptions& opts);
Result<DeviceConfig> fetchDeviceConfig(const Context& ctx, const AppConfig& cfg, const std::string& id,
                                       const ControlApiOptions& opts);
Status sendHeartbeat(const Context& ctx, const AppConfig& cfg, const std::string& id, const ControlApiOptions& opts);
// Reads the event stream until it ends (never a success): `onEvent` for each block whose
// event is "config-changed". Lines over 1 MiB end the stream with an error.
Status streamConfigEvents(const Context& ctx, const AppConfig& cfg, const std::string& id,
                          const std::function<void()>& onEvent);
// POST /api/tunnels/health; the reply is not read.
Status reportTunnelHealth(const Context& ctx, const AppConfig& cfg, const std::vector<TunnelHealth>& tunnels,
                          const ControlApiOptions& opts);

}  // namespace cv::tray
