// The JSON forms of the tray's settings file and of the server's device configuration.
#include <nlohmann/json.hpp>

#include "agent-tray/config.hpp"
#include "base/json.hpp"

namespace cv::tray {

// Keys come out in the order they are assigned here, so a new field's place among these lines is
// its place in the file. The two conditional keys, device_db_id and insecure, are left out when
// empty or false, so absence stands for the default.
std::string configToJson(const AppConfig& cfg) {
  OrderedJson j;
  j["token"] = cfg.token;
  j["subdomain"] = cfg.subdomain;
  j["local_addr"] = cfg.localAddr;
  j["relay_addr"] = cfg.relayAddr;
  j["control_url"] = cfg.controlUrl;
  j["device_id"] = cfg.deviceId;
  if (!cfg.deviceDbId.empty()) j["device_db_id"] = cfg.deviceDbId;
  j["mesh_port"] = cfg.meshPort;
  j["mesh_enabled"] = cfg.meshEnabled;
  if (cfg.insecure) j["insecure"] = true;
  j["auto_start"] = cfg.autoStart;
  return jsonIndent(j);
}

Result<AppConfig> configFromJson(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("config is not a JSON object");
  AppConfig cfg;
  cfg.token = jsonString(*j, "token");
  cfg.subdomain = jsonString(*j, "subdomain");
  cfg.localAddr = jsonString(*j, "local_addr");
  cfg.relayAddr = jsonString(*j, "relay_addr");
  cfg.controlUrl = jsonString(*j, "control_url");
  cfg.deviceId = jsonString(*j, "device_id");
  cfg.deviceDbId = jsonString(*j, "device_db_id");
  cfg.meshPort = int(jsonInt(*j, "mesh_port"));
  cfg.meshEnabled = jsonBool(*j, "mesh_enabled");
  cfg.insecure = jsonBool(*j, "insecure");
  cfg.autoStart = jsonBool(*j, "auto_start");
  return cfg;
}

// A missing or null "tunnels" is a valid empty configuration, but any other type that is not a
// list is an error: {} succeeds with no tunnels, {"tunnels": 3} fails. One entry that is not an
// object fails the whole reply, so callers don't get a partial list.
Result<DeviceConfig> deviceConfigFromJson(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("not a JSON object");
  DeviceConfig config;
  const Json* tunnels = findKey(*j, "tunnels");
  if (!tunnels || tunnels->is_null()) return config;
  if (!tunnels->is_array()) return fail("\"tunnels\" is not a list");
  for (const auto& t : *tunnels) {
    if (!t.is_object()) return fail("a tunnel is not a JSON object");
    // The values fill TunnelConfig by position, and all three are strings, so swapping two would
    // still compile. Server order is kept because configSignature depends on it.
    config.tunnels.push_back({jsonString(t, "id"), jsonString(t, "subdomain"), jsonString(t, "local_addr")});
  }
  return config;
}

}  // namespace cv::tray
