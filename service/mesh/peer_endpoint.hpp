#pragma once
// Where the device currently sends a peer's packets, read from the device's configuration:
// the exit client keeps that address on the physical route so the tunnel to its gateway
// does not route into itself.
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "service/mesh/device_handle.hpp"

namespace cv::mesh {

// The host part of the peer's endpoint ("203.0.113.7", or "[fd00::1]" with its brackets).
// Errors: errNoDevice without a device, "invalid public key", "IpcGet: ..." when the
// configuration cannot be read, "peer AbCdEfGh... has no endpoint" when the device has
// none for the peer (a peer reached only through the relay).
Result<std::string> peerEndpointHost(const Context& ctx, DeviceHandle& device, std::string_view publicKeyBase64);

}  // namespace cv::mesh
