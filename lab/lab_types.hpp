#pragma once
// What the lab control server knows: its configuration (one user, the relay block and the
// per-device feature blocks), and its records of registrations and health beacons.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace cv::lab {

// Where a device sits, as the lab tells its peers: devices with the same non-empty LAN
// name see each other as "is_lan" at their LAN endpoints; advertised subnets go out as
// given (tests send bad ones on purpose). A hidden endpoint goes out empty, as for a device
// whose address the server never learnt, so its peers reach it through the relay only.
struct LabDeviceNetwork {
  std::string lan{};
  std::vector<std::string> advertisedSubnets{};
  bool hideEndpoint = false;
};

struct LabConfig {
  std::string user = "lab-user";
  std::string token;  // empty: a random token is issued at start
  // The "relay" member of every reply, as raw JSON; empty: null.
  std::string relayJson;
  // Per device name: a JSON object whose members are added to that device's replies
  // ("is_exit_gateway", "my_advertised_subnets", "my_ai", "access_policy", ...).
  std::map<std::string, std::string> deviceBlocks;
  std::map<std::string, LabDeviceNetwork> networks;  // per device name
};

// {"user": "...", "token": "...", "relay": {...}, "devices": {"<name>": {...}},
//  "networks": {"<name>": {"lan": "home", "advertised_subnets": ["10.1.0.0/16"],
//  "hide_endpoint": false}}}; all optional.
Result<LabConfig> parseLabConfig(std::string_view text);

struct RegisterBody {
  std::string deviceName;
  std::string endpoint;
  std::string endpointMapped;
  std::string lanEndpoint;
  std::string wgPubKey;
};
// Fails on a body that is not an object or lacks a device name or a valid 32-byte key.
Result<RegisterBody> parseRegisterBody(std::string_view text);

struct LabPeer {
  std::string deviceName;
  std::string wgPubKey;
  std::string meshIp;
  std::string endpoint;
  bool isLan = false;
  std::vector<std::string> advertisedSubnets;
};
// The 200 reply: mesh_ip, the peers, the relay and the device's blocks.
std::string registrationReplyJson(const std::string& meshIp, const std::vector<LabPeer>& peers,
                                  const LabConfig& config, const std::string& deviceName);

// The "relay" block: {"pub_key": ..., "endpoint": ...}.
std::string relayBlockJson(const std::string& publicKey, const std::string& endpoint);

// {"peers": [...]}: every registered device, for GET /api/mesh/peers.
std::string peersReplyJson(const std::vector<LabPeer>& peers);

struct Registration {
  RegisterBody body;
  int status = 0;  // what the lab answered
};

struct Beacon {
  std::string deviceName;
  std::string meshStatus;
  std::string body;  // as received
};
Result<Beacon> parseBeacon(std::string_view text);

}  // namespace cv::lab

namespace cv::lab {
// The admin views: [{"device_name", "wg_pub_key", "endpoint", "status"}] and
// [{"device_name", "mesh_status", "body"}]; the admin script {"status": n, "body": {...}}.
std::string registrationsJson(const std::vector<Registration>& list);
std::string beaconsJson(const std::vector<Beacon>& list);
struct ScriptRequest {
  std::string deviceName;
  int status = 0;
  std::string body;
};
// {"device_name": "...", "status": n, "body": ...}: the device name is required.
Result<ScriptRequest> parseScriptRequest(std::string_view text);
struct DeviceBlocksRequest {
  std::string deviceName;
  std::string blocksJson;  // "" when the device's blocks are cleared
};
// {"device_name": "...", "blocks": {...} | null}: the members every later registration reply
// of the device carries ("my_storage", "my_gateway", ...); null or absent clears them.
Result<DeviceBlocksRequest> parseDeviceBlocksRequest(std::string_view text);
struct TrayConfigRequest {
  std::string deviceId;
  std::string tunnelsJson;
};
// {"device_id": "...", "tunnels": [...]}: the tunnels a tray's device is told about.
Result<TrayConfigRequest> parseTrayConfigRequest(std::string_view text);
}  // namespace cv::lab
