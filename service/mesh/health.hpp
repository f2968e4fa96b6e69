#pragma once
// The health beacon: the mesh state reported to the control server every minute.
#include "base/context.hpp"
#include "service/mesh/mesh_register.hpp"

namespace cv::mesh {

// Posts one beacon and logs what went wrong; statuses below 400, and 404, count as delivered.
// Returns true when delivered.
bool sendHealthBeacon(const Context& ctx, MeshControl& control, const HealthBeacon& beacon);

}  // namespace cv::mesh
