#pragma once
// What the control channel needs of the mesh engine: start a mesh from a join, and ask a
// running mesh for its address, port, status and key, wake its sync loop or stop it. The
// exit client, which the channel switches on and off, also reaches the mesh's device and
// control URL through it.
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "service/mesh/device_handle.hpp"

namespace cv::service {

struct JoinRequest {
  std::string token{};
  std::string deviceId{};
  std::string publicIp{};
  std::string controlUrl{};
  bool operator==(const JoinRequest&) const = default;
};

struct MeshStatus {
  std::string status;  // "initializing", "running", "setup-failed", ...
  std::string reason;
};

class Mesh {
 public:
  virtual ~Mesh() = default;
  virtual std::string meshIp() const = 0;
  virtual int listenPort() const = 0;  // 0 while unknown
  virtual MeshStatus status() const = 0;
  // Base64 of this device's WireGuard public key.
  virtual std::string publicKey() const = 0;
  // The control server's base URL this mesh registers with.
  virtual std::string controlUrl() const = 0;
  // The WireGuard device: one handle across rebuilds; calls fail while no device is up.
  virtual std::shared_ptr<mesh::DeviceHandle> device() const = 0;
  // Starts a sync round at once; never blocks (a pending wake-up makes it a no-op).
  virtual void wakeNow() = 0;
  virtual void stop() = 0;
};

class MeshStarter {
 public:
  virtual ~MeshStarter() = default;
  // Builds and starts a mesh. `ctx` ends when the service stops; the mesh's tasks live in it.
  virtual Result<std::shared_ptr<Mesh>> startMesh(const Context& ctx, const JoinRequest& request) = 0;
};

}  // namespace cv::service
