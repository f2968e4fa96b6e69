#pragma once
// The tray agent's side of the lab: devices registered by a tray (POST /api/devices), their
// rename, configuration (the published tunnels), heartbeat and configuration event stream,
// the tunnel health reports, and the browser sign-in (/auth/device), which sends the lab's
// token back to the tray's loopback callback. Tests and `PUT /lab/tray-config` set a
// device's tunnels; every open event stream of that device hears "config-changed".
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/server.hpp"

namespace cv::lab {

class LabTrayDevices {
 public:
  // The routes under /api/devices and /api/tunnels/health, for an authorised caller;
  // false when the request is none of them.
  bool handle(net::Request& req, net::ResponseWriter& w);
  // GET /auth/device?agent_callback=<url>: a redirect to the callback with `token` added,
  // for a plain-http callback on a loopback address only (the token never leaves the
  // machine); anything else is 400.
  void signIn(net::Request& req, net::ResponseWriter& w, const std::string& token);

  // The device's tunnels, a JSON array of {"id", "subdomain", "local_addr"}; false when
  // the device is unknown or the text is not such an array.
  bool setTunnels(const std::string& deviceId, const std::string& tunnelsJson);
  std::vector<std::string> deviceIds() const;
  std::string nameOf(const std::string& deviceId) const;
  int heartbeats(const std::string& deviceId) const;
  std::vector<std::string> healthReports() const;
  // Ends every open event stream (the lab is stopping).
  void stop();

 private:
  struct Device {
    std::string name;
    std::string tunnelsJson = "[]";
    int heartbeats = 0;
    uint64_t version = 0;  // bumped by every change of the tunnels
  };
  void events(net::Request& req, net::ResponseWriter& w, const std::string& id);

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::map<std::string, Device> devices_;  // by id
  std::vector<std::string> health_;
  uint64_t nextId_ = 1;
  bool stopped_ = false;
};

}  // namespace cv::lab
