#pragma once
// JSON of the mesh registration exchange and the health beacon.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "service/mesh/mesh_types.hpp"

namespace cv::mesh {

// Keys in the order the control server expects: device_name, endpoint, endpoint_mapped,
// lan_endpoint, wg_pub_key.
std::string registerRequestJson(const RegisterRequest& req);

// Decodes a registration reply. Fails when the body is not a JSON object or its "mesh_ip"
// is missing or not an IPv4 address. Absent or null members read as empty. Peer values that
// fail their checks are blanked (see MeshPeer); a relay with a bad key or endpoint is dropped.
Result<MeshRegistration> parseRegistration(std::string_view body);

struct DisabledReply {
  std::string reason;
  bool permanent = false;
};
// The body of a 403: {"reason", "permanent"}; anything else reads as transient, no reason.
DisabledReply parseDisabledReply(std::string_view body);

std::string healthBeaconJson(const HealthBeacon& beacon);

}  // namespace cv::mesh
