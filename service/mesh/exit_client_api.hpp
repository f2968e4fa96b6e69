#pragma once
// What the control server needs of the exit client: send this device's internet traffic
// through a gateway peer, or stop doing so.
#include <string>

#include "base/error.hpp"
#include "service/mesh/mesh_api.hpp"

namespace cv::service {

class ExitClient {
 public:
  virtual ~ExitClient() = default;
  virtual Status enable(const std::string& gatewayPubKey, const std::string& gatewayMeshIp, Mesh& mesh) = 0;
  // `mesh` may be null: routes are removed all the same.
  virtual void disable(Mesh* mesh) = 0;
};

}  // namespace cv::service
