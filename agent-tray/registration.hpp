#pragma once
// The registration loop: registers the device, applies its configuration, keeps the
// configuration event stream open (reconnecting with a growing delay) and sends a
// heartbeat and polls the configuration every 30 s. It ends when its stop context ends
// or on the first 401, after one call of onAuthExpired.
#include <functional>
#include <mutex>
#include <string>

#include "agent-tray/config.hpp"
#include "agent-tray/control_api.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"

namespace cv::tray {

struct RegistrationTiming {
  Duration retry = std::chrono::seconds(10);
  Duration poll = std::chrono::seconds(30);
  Duration firstReconnect = std::chrono::seconds(1);
  Duration reconnectDoublingBelow = std::chrono::seconds(30);
};

struct RegistrationHooks {
  // The shared configuration as it is now (taken under the app's lock).
  std::function<AppConfig()> config;
  // Stores the server's id for the device and saves the configuration.
  std::function<Status(const std::string& id)> storeDeviceDbId;
  std::function<bool()> isDisconnected;                   // may be empty
  std::function<void(const DeviceConfig&)> applyConfig;   // may be empty
  std::function<void()> onAuthExpired;
  std::function<Status()> serviceSyncNow;                 // may be empty
};

class RegistrationLoop {
 public:
  RegistrationLoop(RegistrationHooks hooks, ControlApiOptions api, RegistrationTiming timing = {},
                   Clock& clock = systemClock());
  // Runs until `stop` ends or authorisation fails; blocks.
  void run(const Context& stop);

 private:
  void authExpired();
  void applyIfChanged(const DeviceConfig& config);
  void onConfigEvent(const Context& stop, const std::string& id);
  void subscribeConfigEvents(const Context& stop, const std::string& id);
  // False when the loop must end.
  bool pollOnce(const Context& stop, const std::string& id);

  RegistrationHooks hooks_;
  ControlApiOptions api_;
  RegistrationTiming timing_;
  Clock& clock_;
  std::mutex mu_;  // guards signature_, haveSignature_ and authExpired_ (shared with the event task)
  std::string signature_;
  bool haveSignature_ = false;
  bool authExpired_ = false;
};

}  // namespace cv::tray
