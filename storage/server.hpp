#pragma once
// The storage node: the owner's blob store served over HTTPS, reported to the control
// server every minute, and replicated to the owner's other storage nodes.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "hosted/auth.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "storage/control_plane.hpp"
#include "storage/index.hpp"
#include "storage/quota_ledger.hpp"
#include "storage/replicate.hpp"
#include "storage/store.hpp"

namespace cv::storage {

inline constexpr int kStoragePort = 36129;
inline constexpr int64_t kUploadBodyLimit = 5 * (int64_t(1) << 30);

struct Config {
  std::string userId;    // the only user served; owner of every recorded blob
  std::string deviceId;  // this node
  std::string root;      // empty: the default storage root
  std::string meshIp;    // goes into the certificate
  int64_t maxBytes = 0;  // quota; 0: derived from the free space
  std::shared_ptr<hosted::AuthValidator> authValidator;
  std::shared_ptr<StatusReporter> statusReporter;  // optional
  std::shared_ptr<PeerProvider> peerProvider;      // replication runs only with one
  bool allowReplicateOnMetered = false;

  // Fixed values of the node, overridable for tests and operators.
  std::string listenHost = "0.0.0.0";
  int port = kStoragePort;
  Duration heartbeatPeriod = std::chrono::seconds(60);
  Duration pullPeriod = std::chrono::minutes(5);
  Duration shutdownGrace = std::chrono::seconds(10);
  int64_t uploadBodyLimit = kUploadBodyLimit;
  int64_t pushMaxBytes = kPushMaxBytes;
  Clock* clock = &systemClock();
  platform::SysInfo* sysinfo = &platform::systemInfo();
  // True when the machine is on a metered connection; when empty, the netsh check runs
  // through `processRunner` (no runner: never metered).
  std::function<bool(const Context&)> metered;
  platform::ProcessRunner* processRunner = nullptr;
};

// "%LOCALAPPDATA%/Corvane/Backups", else under the home folder, else the temporary folder.
std::string defaultStorageRoot();

class Server {
 public:
  // Opens the root, store, index and certificate and starts listening.
  static Result<std::unique_ptr<Server>> start(Config cfg);
  ~Server();

  int port() const { return port_.load(); }
  const std::string& certFingerprint() const { return certFP_; }
  const std::string& root() const { return cfg_.root; }
  // Serves until ctx ends (then shuts down gracefully and returns no error) or serving fails.
  Status serve(const Context& ctx);
  Replicator* replicator() { return repl_.get(); }

  // Request handling, in server.cpp and upload.cpp.
  void health(net::Request& req, net::ResponseWriter& w);
  void check(net::Request& req, net::ResponseWriter& w);
  void upload(net::Request& req, net::ResponseWriter& w);
  void getBlob(net::Request& req, net::ResponseWriter& w);
  void deleteBlob(net::Request& req, net::ResponseWriter& w);
  void replicateCursor(net::Request& req, net::ResponseWriter& w);
  void replicateSince(net::Request& req, net::ResponseWriter& w);
  void library(net::Request& req, net::ResponseWriter& w);
  void breakdown(net::Request& req, net::ResponseWriter& w);

 private:
  explicit Server(Config cfg) : cfg_(std::move(cfg)) {}
  net::Handler routes();
  void download(net::Request& req, net::ResponseWriter& w, const std::string& hash);
  Status heartbeat(const Context& ctx);

  Config cfg_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Index> idx_;
  std::unique_ptr<QuotaLedger> ledger_;
  std::unique_ptr<Replicator> repl_;
  std::unique_ptr<net::Server> http_;
  std::atomic<int> port_{0};
  std::string certFP_;
  TimePoint started_;
};

// Start and serve: what the feature supervisor runs.
Status run(const Context& ctx, Config cfg);

}  // namespace cv::storage
