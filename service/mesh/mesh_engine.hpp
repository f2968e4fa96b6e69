#pragma once
// The mesh engine as the control channel sees it: a join starts a MeshManager on the
// platform's WireGuard device and network configuration; the running mesh answers the
// channel's questions and stops on leave (or when the service ends).
#include <functional>
#include <memory>
#include <string>

#include "service/mesh/mesh.hpp"
#include "service/mesh/mesh_api.hpp"

namespace cv::mesh {

struct MeshEngineDeps {
  platform::WireGuardFactory& wireguard;
  platform::AdapterConfig& adapter;
  std::string keyPath;  // device.key in the service's data folder
  // Null: the system clock, looked up at a join (its timer thread must not start before the
  // service has set up its signal handling).
  Clock* clock = nullptr;
  // The process's exit client: every mesh's peer paths keep what it holds on its gateway.
  ExitPeerPrefixes* exit = nullptr;
  // The mesh parts, built on the seams above (this wins over baseDeps' makeParts).
  std::function<MeshParts(const MeshPartSeams&)> makeParts = productionMeshParts;
  // Everything else of a MeshManager (timings, consumers); the engine fills in the seams
  // above, the parts and the control client.
  std::function<MeshDeps()> baseDeps = [] { return MeshDeps{}; };
};

class MeshEngine final : public service::MeshStarter {
 public:
  explicit MeshEngine(MeshEngineDeps deps) : deps_(std::move(deps)) {}
  Result<std::shared_ptr<service::Mesh>> startMesh(const Context& ctx, const service::JoinRequest& request) override;

 private:
  MeshEngineDeps deps_;
};

// A MeshManager seen through the control channel's interface. Dropping the last reference
// stops the mesh, so a service that ends takes its interface and wireguard-go with it.
class RunningMesh final : public service::Mesh {
 public:
  explicit RunningMesh(std::unique_ptr<MeshManager> manager) : manager_(std::move(manager)) {}
  ~RunningMesh() override { manager_->stop(); }

  std::string meshIp() const override { return manager_->meshIp(); }
  int listenPort() const override { return manager_->listenPort(); }
  service::MeshStatus status() const override;
  std::string publicKey() const override { return manager_->publicKey(); }
  std::string controlUrl() const override { return manager_->controlUrl(); }
  std::shared_ptr<DeviceHandle> device() const override { return manager_->device(); }
  void wakeNow() override { manager_->wakeNow(); }
  void stop() override { manager_->stop(); }

 private:
  std::unique_ptr<MeshManager> manager_;
};

}  // namespace cv::mesh
