#pragma once
// Reading WireGuard's configuration text ("get"): the listen port and one record per peer.
// Unknown lines are skipped. Peers come back in the device's own order, not insertion order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace cv::platform {

struct UapiPeer {
  std::string publicKeyHex;  // lower case
  std::string endpoint;
  int64_t lastHandshakeSec = 0;  // Unix seconds; 0: never
  int keepalive = 0;
  std::vector<std::string> allowedIps;
};

struct UapiState {
  int listenPort = 0;
  std::vector<UapiPeer> peers;
};

UapiState parseUapiGet(std::string_view text);

// The status of a reply: "errno=0" is success; any other value is an error "errno=N".
// A reply without an errno line is an error too.
Status parseUapiErrno(std::string_view reply);

}  // namespace cv::platform
