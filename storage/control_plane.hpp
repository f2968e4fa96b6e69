#pragma once
// Clients of the control server used by the hosted servers: the token validator (with a
// fresh and a stale cache, so short control-server outages lock nobody out), the storage
// peer list and the storage status report. The last two share the auth-expiry latch.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "net/client.hpp"
#include "net/hosted_server.hpp"
#include "platform/sysinfo.hpp"
#include "storage/auth_state.hpp"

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

class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual Status report(const Context& ctx, const StatusUpdate& update) = 0;
  // The device token replication presents to peers; empty when this reporter has none.
  virtual std::string deviceToken() const { return {}; }
};

struct ValidatorTimings {
  Duration fresh = std::chrono::seconds(60);
  Duration stale = std::chrono::hours(24);
  Duration staleCallTimeout = std::chrono::seconds(2);
};

class ControlPlaneValidator final : public net::AuthValidator {
 public:
  ControlPlaneValidator(std::string baseUrl, std::shared_ptr<net::Client> client, Clock& clock = systemClock(),
                        ValidatorTimings timings = {});
  Result<std::string> validate(const Context& ctx, const std::string& token) override;

 private:
  struct Entry {
    std::string userId;
    TimePoint freshUntil;
    TimePoint staleUntil;
  };
  // The call itself; `rejected` tells a 401 or 403 from every other failure.
  Result<std::string> verify(const Context& ctx, const std::string& token, bool& rejected);

  std::string baseUrl_;
  std::shared_ptr<net::Client> client_;
  Clock& clock_;
  ValidatorTimings timings_;
  std::mutex mu_;  // guards cache_
  std::map<std::string, Entry> cache_;
};

class ControlPlanePeerProvider final : public PeerProvider {
 public:
  ControlPlanePeerProvider(std::string baseUrl, std::string token, std::shared_ptr<net::Client> client,
                           AuthLatch& latch = authLatch());
  Result<std::vector<StoragePeer>> peers(const Context& ctx, const std::string& ownDeviceId) override;

 private:
  std::string baseUrl_;
  std::string token_;
  std::shared_ptr<net::Client> client_;
  AuthLatch& latch_;
};

class ControlPlaneStatus final : public StatusReporter {
 public:
  ControlPlaneStatus(std::string baseUrl, std::string deviceId, std::string token,
                     std::shared_ptr<net::Client> client, AuthLatch& latch = authLatch());
  Status report(const Context& ctx, const StatusUpdate& update) override;
  std::string deviceToken() const override { return token_; }

  std::string internetSubdomain;  // sent as is; nothing sets it today

 private:
  std::string baseUrl_;
  std::string deviceId_;
  std::string token_;
  std::shared_ptr<net::Client> client_;
  AuthLatch& latch_;
};

// Wire forms, in control_plane_json.cpp.
Result<std::string> parseVerifyReply(const std::string& body);
struct ServerEntry {
  std::string deviceId, meshUrl, internetUrl, certSha256;
};
Result<std::vector<ServerEntry>> parseStorageServers(const std::string& body);
std::string statusBody(const StatusUpdate& update, const std::string& internetSubdomain);

}  // namespace cv::storage
