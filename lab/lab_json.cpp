// JSON of the lab server: its configuration file, the registration exchange and beacons.
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "lab/lab_types.hpp"

namespace cv::lab {

// Sections are kept as compact JSON text, not as trees, and registrationReplyJson parses them
// again for a reply. A section that is absent or null keeps its default; one of the wrong type
// fails the whole load with its name in the message.
Result<LabConfig> parseLabConfig(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc) return failWrap("lab config", doc.error());
  if (!doc->is_object()) return fail("lab config: not a JSON object");
  LabConfig cfg;
  // An empty user leaves the default from LabConfig in place.
  if (auto user = jsonString(*doc, "user"); !user.empty()) cfg.user = user;
  cfg.token = jsonString(*doc, "token");
  // The token is later matched as one exact "Bearer " + token header value, so it must be a single
  // word. An empty token passes here, and LabServer then makes a random one.
  if (hasControlChars(cfg.token) || cfg.token.find(' ') != std::string::npos)
    return fail("lab config: token holds white space or control characters");
  if (auto* relay = findKey(*doc, "relay"); relay && !relay->is_null()) {
    if (!relay->is_object()) return fail("lab config: relay is not an object");
    cfg.relayJson = jsonCompact(*relay);
  }
  if (auto* devices = findKey(*doc, "devices"); devices && !devices->is_null()) {
    if (!devices->is_object()) return fail("lab config: devices is not an object");
    for (auto& [name, blocks] : devices->items()) {
      if (!blocks.is_object()) return fail("lab config: devices." + name + " is not an object");
      cfg.deviceBlocks[name] = jsonCompact(blocks);
    }
  }
  if (auto* networks = findKey(*doc, "networks"); networks && !networks->is_null()) {
    if (!networks->is_object()) return fail("lab config: networks is not an object");
    for (auto& [name, net] : networks->items()) {
      if (!net.is_object()) return fail("lab config: networks." + name + " is not an object");
      LabDeviceNetwork n;
      n.lan = jsonString(net, "lan");
      if (auto* subnets = findKey(net, "advertised_subnets"); subnets && subnets->is_array())
        for (auto& v : *subnets)
          if (v.is_string()) n.advertisedSubnets.push_back(v.get<std::string>());
      n.hideEndpoint = jsonBool(net, "hide_endpoint");
      cfg.networks[name] = std::move(n);
    }
  }
  return cfg;
}

// Checks what identifies a device, its name and key. The endpoints pass through as sent, and
// handleRegister blanks those that are not host:port.
Result<RegisterBody> parseRegisterBody(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc || !doc->is_object()) return fail("body is not a JSON object");
  // Positional initialisation: the order here must follow the member order of RegisterBody, since
  // swapping two strings would still compile.
  RegisterBody b{jsonString(*doc, "device_name"), jsonString(*doc, "endpoint"), jsonString(*doc, "endpoint_mapped"),
                 jsonString(*doc, "lan_endpoint"), jsonString(*doc, "wg_pub_key")};
  if (b.deviceName.empty() || b.deviceName.size() > 255 || hasControlChars(b.deviceName))
    return fail("device_name missing or invalid");
  // The decoded key is used for its length alone; the Base64 text is what gets stored and compared
  // from here on.
  auto key = base64Decode(b.wgPubKey);
  if (!key || key->size() != 32) return fail("wg_pub_key is not a 32-byte Base64 key");
  return b;
}

namespace {

// Shared by the registration reply and the peer list, so a peer has the same members in both.
Json peerList(const std::vector<LabPeer>& peers) {
  // Starts as an array so that no peers gives [] and not null.
  Json list = Json::array();
  for (auto& p : peers) {
    list.push_back({{"device_name", p.deviceName},
                    {"wg_pub_key", p.wgPubKey},
                    {"mesh_ip", p.meshIp},
                    {"endpoint", p.endpoint},
                    {"is_lan", p.isLan},
                    {"advertised_subnets", p.advertisedSubnets}});
  }
  return list;
}

}  // namespace

// Same shape as the "relay" object of the configuration file, so startRelay can store it in
// relayJson in place of the configured one.
std::string relayBlockJson(const std::string& publicKey, const std::string& endpoint) {
  return jsonCompact(Json{{"pub_key", publicKey}, {"endpoint", endpoint}});
}

std::string peersReplyJson(const std::vector<LabPeer>& peers) { return jsonCompact(Json{{"peers", peerList(peers)}}); }

// The fixed members are written first and the device's blocks over them, so a block named "relay"
// or "peers" replaces that member for this device.
std::string registrationReplyJson(const std::string& meshIp, const std::vector<LabPeer>& peers,
                                  const LabConfig& config, const std::string& deviceName) {
  Json reply = Json::object();
  reply["mesh_ip"] = meshIp;
  reply["peers"] = peerList(peers);
  // relayJson must be empty or valid JSON, because the parse result is used unchecked. Both
  // writers, parseLabConfig and startRelay, take it from jsonCompact. Empty gives "relay": null,
  // so the member is present either way.
  reply["relay"] = config.relayJson.empty() ? Json(nullptr) : *parseJson(config.relayJson);
  if (auto it = config.deviceBlocks.find(deviceName); it != config.deviceBlocks.end()) {
    auto blocks = parseJson(it->second);  // members of anything but an object are not added
    if (blocks && blocks->is_object())
      for (auto& [key, value] : blocks->items()) reply[key] = value;
  }
  return jsonCompact(reply);
}

// The whole text is kept next to the two extracted members, so beaconsJson can give back members
// that are not known here.
Result<Beacon> parseBeacon(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc || !doc->is_object()) return fail("body is not a JSON object");
  return Beacon{jsonString(*doc, "device_name"), jsonString(*doc, "mesh_status"), std::string(text)};
}

Result<TrayConfigRequest> parseTrayConfigRequest(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc || !doc->is_object()) return fail("body is not a JSON object");
  const Json* tunnels = findKey(*doc, "tunnels");
  if (!tunnels || !tunnels->is_array()) return fail("tunnels must be a JSON array");
  return TrayConfigRequest{jsonString(*doc, "device_id"), jsonCompact(*tunnels)};
}

// A null or absent "blocks" leaves blocksJson empty, which setDeviceBlocks takes as "erase the
// entry". An empty object becomes the text "{}" instead, which is stored and adds no members.
Result<DeviceBlocksRequest> parseDeviceBlocksRequest(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc || !doc->is_object()) return fail("body is not a JSON object");
  DeviceBlocksRequest r{jsonString(*doc, "device_name"), ""};
  if (r.deviceName.empty()) return fail("device_name is required");
  if (auto* blocks = findKey(*doc, "blocks"); blocks && !blocks->is_null()) {
    if (!blocks->is_object()) return fail("blocks must be a JSON object or null");
    r.blocksJson = jsonCompact(*blocks);
  }
  return r;
}

}  // namespace cv::lab

namespace cv::lab {

std::string registrationsJson(const std::vector<Registration>& list) {
  Json out = Json::array();
  for (auto& r : list)
    out.push_back({{"device_name", r.body.deviceName},
                   {"wg_pub_key", r.body.wgPubKey},
                   {"endpoint", r.body.endpoint},
                   {"lan_endpoint", r.body.lanEndpoint},
                   {"status", r.status}});
  return jsonCompact(out);
}

std::string beaconsJson(const std::vector<Beacon>& list) {
  Json out = Json::array();
  for (auto& b : list) {
    auto body = parseJson(b.body);
    // Nested as JSON when the body parses, so a reader need not parse twice; otherwise it goes out
    // as a plain string.
    out.push_back({{"device_name", b.deviceName}, {"mesh_status", b.meshStatus}, {"body", body ? *body : Json(b.body)}});
  }
  return jsonCompact(out);
}

Result<ScriptRequest> parseScriptRequest(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc || !doc->is_object()) return fail("body is not a JSON object");
  // Range-checked as 64 bits before the cast to int, so a huge number cannot wrap into the valid
  // range. A status of 42 is refused.
  int64_t status = jsonInt(*doc, "status");
  if (status < 100 || status > 599) return fail("status must be an HTTP status");
  ScriptRequest r{jsonString(*doc, "device_name"), int(status), ""};
  if (r.deviceName.empty()) return fail("device_name is required");
  // A string body is sent as it stands, without quotes, which lets a script answer with text that
  // is not JSON. Other values are sent as compact JSON, and null or absent means an empty body.
  if (auto* body = findKey(*doc, "body"); body && !body->is_null())
    r.body = body->is_string() ? body->get<std::string>() : jsonCompact(*body);
  return r;
}

}  // namespace cv::lab
