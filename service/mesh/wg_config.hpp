#pragma once
// WireGuard keys in their two spellings, and the configuration texts the device is given.
// Keys travel as standard Base64 in JSON and logs and as 64 lower-case hex digits in the
// device's text protocol.
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.hpp"

namespace cv::mesh {

// A standard-Base64 key of exactly 32 bytes as 64 lower-case hex digits; "" for anything else.
std::string wgBase64ToHex(std::string_view base64Key);
// 64 hex digits as Base64 (a pair that is not hex gives a zero byte); "" for another length.
// For log lines only.
std::string hexToBase64(std::string_view hex);
bool isValidWgKey(std::string_view base64Key);

// The first text a new device gets: its private key and "pick a free port".
std::string deviceInitText(std::string_view privateKey);

// "allowed_ip=<mesh ip>/32\n" then one line per subnet, in order.
std::string buildAllowedIPs(Ipv4 meshIp, const std::vector<Cidr>& subnets);

}  // namespace cv::mesh
