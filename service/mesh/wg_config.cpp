#include "service/mesh/wg_config.hpp"

#include "base/encoding.hpp"

namespace cv::mesh {

std::string wgBase64ToHex(std::string_view base64Key) {
  auto raw = base64Decode(base64Key);
  if (!raw || raw->size() != 32) return {};
  return hexEncode(*raw);
}

std::string hexToBase64(std::string_view hex) {
  if (hex.size() != 64) return {};
  std::string raw(32, '\0');
  for (size_t i = 0; i < 32; i++) {
    int hi = hexDigitValue(hex[2 * i]), lo = hexDigitValue(hex[2 * i + 1]);
    raw[i] = hi < 0 || lo < 0 ? '\0' : char(hi * 16 + lo);
  }
  return base64Encode(raw);
}

bool isValidWgKey(std::string_view base64Key) { return !wgBase64ToHex(base64Key).empty(); }

std::string deviceInitText(std::string_view privateKey) {
  return "private_key=" + hexEncode(privateKey) + "\nlisten_port=0\n";
}

std::string buildAllowedIPs(std::string_view meshIp, const std::vector<std::string>& subnets) {
  std::string out = "allowed_ip=" + std::string(meshIp) + "/32\n";
  for (const auto& s : subnets) out += "allowed_ip=" + s + "\n";
  return out;
}

}  // namespace cv::mesh
