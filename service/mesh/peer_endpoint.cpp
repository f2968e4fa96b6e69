/*
 * Finds the host a WireGuard peer is currently reached at, by matching its key, turned from Base64
 * to hex, against the device's UAPI state.
 */
#include "service/mesh/peer_endpoint.hpp"

#include "platform/wireguard_uapi.hpp"
#include "service/mesh/wg_config.hpp"

namespace cv::mesh {

Result<std::string> peerEndpointHost(const Context& ctx, DeviceHandle& device, std::string_view publicKeyBase64) {
  if (!device.hasDevice()) return fail(errNoDevice());
  std::string hex = wgBase64ToHex(publicKeyBase64);
  if (hex.empty()) return fail("invalid public key");
  auto text = device.ipcGet(ctx);
  if (!text) return failWrap("IpcGet", text.error());
  std::string endpoint;
  for (const auto& peer : platform::parseUapiGet(*text).peers)
    if (peer.publicKeyHex == hex) endpoint = peer.endpoint;
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:51820" gives "[::1]".
  auto colon = endpoint.rfind(':');
  if (endpoint.empty() || colon == std::string::npos || colon == 0)
    return fail("peer " + std::string(publicKeyBase64.substr(0, 8)) + "... has no endpoint");
  return endpoint.substr(0, colon);
}

}  // namespace cv::mesh
