#pragma once
// Test doubles for the mesh engine and the exit client: they record what the control
// server asks of them and answer from a script.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "service/mesh/exit_client_api.hpp"
#include "service/mesh/mesh_api.hpp"

namespace cv::service {

class FakeMesh final : public Mesh {
 public:
  FakeMesh(std::string ip, int port, std::string publicKey, MeshStatus status = {"running", ""})
      : ip_(std::move(ip)), port_(port), key_(std::move(publicKey)), status_(std::move(status)) {}

  std::string meshIp() const override { return ip_; }
  int listenPort() const override { return port_; }
  MeshStatus status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string publicKey() const override { return key_; }
  std::string controlUrl() const override { return controlUrl_; }
  // Empty until the test installs a device into it.
  std::shared_ptr<mesh::DeviceHandle> device() const override { return device_; }
  void wakeNow() override {
    std::lock_guard lock(mu_);
    wakes_++;
  }
  void stop() override {
    std::lock_guard lock(mu_);
    stops_++;
  }

  void setStatus(MeshStatus s) {
    std::lock_guard lock(mu_);
    status_ = std::move(s);
  }
  int wakes() const {
    std::lock_guard lock(mu_);
    return wakes_;
  }
  int stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }

 private:
  const std::string ip_;
  const int port_;
  const std::string key_;
  const std::string controlUrl_ = "https://control.test";
  const std::shared_ptr<mesh::DeviceHandle> device_ = std::make_shared<mesh::DeviceHandle>("CorVane");
  mutable std::mutex mu_;  // guards status_ and the counters
  MeshStatus status_;
  int wakes_ = 0;
  int stops_ = 0;
};

class FakeMeshStarter final : public MeshStarter {
 public:
  // The next starts give this mesh, or fail with this text.
  void succeedWith(std::shared_ptr<FakeMesh> mesh) {
    std::lock_guard lock(mu_);
    mesh_ = std::move(mesh);
    error_.clear();
  }
  void failWith(std::string error) {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
  }
  // Starts wait until release() (or until their context ends).
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Blocks (bounded) until `n` starts have begun.
  bool waitForStarts(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
  }
  std::vector<JoinRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  Result<std::shared_ptr<Mesh>> startMesh(const Context& ctx, const JoinRequest& request) override {
    std::unique_lock lock(mu_);
    requests_.push_back(request);
    cv_.notify_all();
    while (held_ && !ctx.done()) cv_.wait_for(lock, std::chrono::milliseconds(10));
    if (ctx.done()) return fail(ctx.err());
    if (!error_.empty()) return fail(error_);
    if (!mesh_) {
      ADD_FAILURE() << "a mesh start that the test did not script";
      return fail("not scripted");
    }
    return std::shared_ptr<Mesh>(mesh_);
  }

 private:
  mutable std::mutex mu_;  // guards the scripted mesh, the hold and requests_
  std::condition_variable cv_;
  std::shared_ptr<FakeMesh> mesh_;
  std::string error_;
  bool held_ = false;
  std::vector<JoinRequest> requests_;
};

class FakeExitClient final : public ExitClient {
 public:
  void failEnable(std::string error) {
    std::lock_guard lock(mu_);
    enableError_ = std::move(error);
  }
  // "enable <key> <ip> <mesh ip>", "disable <mesh ip>", "disable none", "cleanup"; each
  // disable also notes whether the mesh had been stopped by then.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Status enable(const Context&, const std::string& key, const std::string& ip, Mesh& mesh) override {
    std::lock_guard lock(mu_);
    calls_.push_back("enable " + key + " " + ip + " " + mesh.meshIp());
    if (!enableError_.empty()) return fail(enableError_);
    return ok();
  }
  void disable(const Context&, Mesh* mesh) override {
    std::lock_guard lock(mu_);
    std::string stopped;
    if (auto* fake = dynamic_cast<FakeMesh*>(mesh); fake && fake->stops() > 0) stopped = " (stopped)";
    calls_.push_back("disable " + (mesh ? mesh->meshIp() : std::string("none")) + stopped);
  }
  void cleanupStaleRoutes(const Context&) override {
    std::lock_guard lock(mu_);
    calls_.push_back("cleanup");
  }

 private:
  mutable std::mutex mu_;  // guards enableError_ and calls_
  std::string enableError_;
  std::vector<std::string> calls_;
};

}  // namespace cv::service
