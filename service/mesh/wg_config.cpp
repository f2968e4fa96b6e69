/*
 * Converts WireGuard keys between Base64 and hex, and builds the key and allowed-address lines for
 * the device.
 */
#include "service/mesh/wg_config.hpp"

#include "base/encoding.hpp"
#include "service/mesh/registration_values.hpp"

namespace cv::mesh {

std::string wgBase64ToHex(std::string_view base64Key) {
  auto key = WgKey::fromBase64(base64Key);
  return key ? key->hex() : std::string();
}

std::string hexToBase64(std::string_view hex) {
  if (hex.size() != 64) return {};
  std::string raw(32, '\0');
  for (size_t i = 0; i < 32; i++) {
    int hi = hexDigitValue(hex[2 * i]), lo = hexDigitValue(hex[2 * i + 1]);
    // One bad digit zeroes the whole byte: "1f" gives 1 * 16 + 15 = 31, but "1g" gives 0, not 16.
    raw[i] = hi < 0 || lo < 0 ? '\0' : char(hi * 16 + lo);
  }
  return base64Encode(raw);
}

// A valid key converts to 64 digits, so an empty result can mean nothing but a refusal.
bool isValidWgKey(std::string_view base64Key) { return !wgBase64ToHex(base64Key).empty(); }

std::string deviceInitText(std::string_view privateKey) {
  return "private_key=" + hexEncode(privateKey) + "\nlisten_port=0\n";
}

std::string buildAllowedIPs(Ipv4 meshIp, const std::vector<Cidr>& subnets) {
  std::string out = "allowed_ip=" + meshIp.toString() + "/32\n";
  for (const auto& s : subnets) out += "allowed_ip=" + s.toString() + "\n";
  return out;
}

}  // namespace cv::mesh
