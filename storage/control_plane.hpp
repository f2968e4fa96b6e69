#pragma once
// The storage node's clients of the control server: the storage peer list and the storage
// status report, which share the auth-expiry latch.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hosted/auth_latch.hpp"
#include "hosted/status_reporter.hpp"
#include "net/client.hpp"
#include "platform/sysinfo.hpp"

namespace cv::storage {

struct StoragePeer {
  std::string deviceId;
  std::string baseUrl;
  std::string certSha256;
  bool operator==(const StoragePeer&) const = default;
};

struct StatusUpdate {
  int listenPort = 0;
  std::string certSha256;
  int64_t usedBytes = 0;
  std::vector<platform::Volume> volumes;  // sent as null when empty
  std::string lastError;
};

class PeerProvider {
 public:
  virtual ~PeerProvider() = default;
  // The user's other storage nodes that have a URL and a fingerprint.
  virtual Result<std::vector<StoragePeer>> peers(const Context& ctx, const std::string& ownDeviceId) = 0;
};

using StatusReporter = hosted::StatusReporter<StatusUpdate>;
using ControlPlaneStatus = hosted::ControlPlaneStatus<StatusUpdate>;

class ControlPlanePeerProvider final : public PeerProvider {
 public:
  ControlPlanePeerProvider(std::string baseUrl, std::string token, std::shared_ptr<net::Client> client,
                           hosted::AuthLatch& latch = hosted::authLatch());
  Result<std::vector<StoragePeer>> peers(const Context& ctx, const std::string& ownDeviceId) override;

 private:
  std::string baseUrl_;
  std::string token_;
  std::shared_ptr<net::Client> client_;
  hosted::AuthLatch& latch_;
};

// PATCH <base>/api/devices/<id>/storage-status with the device token, through the latch.
// Anything but 200 (or a 401) fails with "status: HTTP <status>: <body>".
ControlPlaneStatus storageStatus(std::string baseUrl, std::string deviceId, std::string token,
                                 std::shared_ptr<net::Client> client, hosted::AuthLatch& latch = hosted::authLatch(),
                                 std::string internetSubdomain = {});

// Wire forms, in control_plane_json.cpp.
struct ServerEntry {
  std::string deviceId, meshUrl, internetUrl, certSha256;
};
Result<std::vector<ServerEntry>> parseStorageServers(const std::string& body);
std::string statusBody(const StatusUpdate& update, const std::string& internetSubdomain);

}  // namespace cv::storage
