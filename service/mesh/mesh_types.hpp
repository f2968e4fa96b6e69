#pragma once
// The mesh registration exchange with the control server: the request, the reply with its
// peers, relay and per-device feature blocks, and the health beacon. Values in a reply are
// checked when it is decoded, so nothing unchecked reaches a configuration text or command.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ip.hpp"
#include "service/mesh/registration_values.hpp"

namespace cv::mesh {

struct RegisterRequest {
  std::string deviceName;
  std::string endpoint;        // "ip:port" or ""
  std::string endpointMapped;  // "1" when the endpoint is a router mapping, else ""
  std::string lanEndpoint;     // "ip:port" or ""
  std::string wgPubKey;        // Base64
};

struct MeshPeer {
  std::string deviceName;             // for log lines, control characters replaced
  std::string wgPubKey;               // Base64 as received; see key
  std::optional<WgKey> key;           // none when the key is not a valid 32-byte key
  std::optional<Ipv4> meshIp;         // none when the reply's was not an IPv4 address
  std::optional<Endpoint> endpoint;   // none: relay only (also when the mesh IP was bad)
  bool isLan = false;
  std::vector<Cidr> advertisedSubnets;  // network form; see checkAdvertisedSubnet
};

struct MeshRelay {
  std::string pubKey;    // Base64, valid
  std::string endpoint;  // checked host:port
};

struct MeshMyStorage {
  bool enabled = false;
  std::optional<int64_t> maxBytes;
  std::string path;
  int64_t allowInternet = 0;
  std::string deviceId;
  std::string userId;
};

struct MeshMyAI {
  bool enabled = false;
  std::string backend;
  std::string upstream;
  std::string deviceId;
  std::string userId;
  std::vector<std::string> desiredModels;
  std::vector<std::string> removeModels;
  bool installBackend = false;
};

struct MeshWebUIAdmin {
  std::string email;
  std::string password;
};

struct MeshMyWebUI {
  bool enabled = false;
  bool install = false;
  int64_t port = 0;
  std::string ollamaUrl;
  std::string deviceId;
  std::optional<MeshWebUIAdmin> admin;
};

// The AI, MCP and A2A gateway blocks share one shape.
struct MeshMyGatewayBlock {
  bool enabled = false;
  std::string deviceId;
  std::string userId;
  std::optional<std::string> config;  // raw JSON text as received
};

struct MeshMyTunnel {
  bool enabled = false;
  std::string url;
  std::string deviceId;
  std::string ollamaUrl;
};

struct MeshRegistration {
  std::string meshIp;  // a checked IPv4 address
  std::vector<MeshPeer> peers;
  std::optional<MeshRelay> relay;
  bool isExitGateway = false;
  std::vector<std::string> myAdvertisedSubnets;  // network form; see checkAdvertisedSubnet
  std::optional<MeshMyStorage> myStorage;
  std::optional<MeshMyAI> myAi;
  std::optional<MeshMyWebUI> myWebUi;
  std::optional<MeshMyGatewayBlock> myGateway;
  std::optional<MeshMyGatewayBlock> myMcpGateway;
  std::optional<MeshMyGatewayBlock> myA2aGateway;
  std::optional<MeshMyTunnel> myTunnel;
  std::optional<std::string> accessPolicy;  // raw JSON text as received
};

struct HealthBeacon {
  std::string platform;
  std::string deviceName;
  std::string meshIp;
  std::string meshStatus;
  std::string statusReason;
  int peerCount = 0;
  int listenPort = 0;
  std::string buildVersion;
};

}  // namespace cv::mesh
