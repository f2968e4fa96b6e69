#pragma once
// Copies blobs between the user's storage nodes. A fresh upload is pushed to every peer
// at once; a pull loop asks each peer for what it recorded since the last pull and fetches
// what is missing here. Nothing is pushed or pulled on a metered network unless allowed.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "platform/sysinfo.hpp"
#include "storage/control_plane.hpp"
#include "storage/index.hpp"
#include "storage/peer_client.hpp"
#include "storage/store.hpp"

namespace cv::storage {

inline constexpr int64_t kPushMaxBytes = 200 * (int64_t(1) << 20);

struct ReplicatorConfig {
  std::string userId;
  std::string deviceId;
  int64_t maxBytes = 0;  // the node's quota setting, applied to pulled blobs too
  Store* store = nullptr;
  Index* index = nullptr;
  platform::SysInfo* sysinfo = nullptr;
  std::shared_ptr<PeerProvider> peers;
  std::string peerToken;
  bool allowMetered = false;
  // True when the machine is on a metered connection.
  std::function<bool(const Context&)> metered;
  Clock* clock = &systemClock();
  Duration pullPeriod = std::chrono::minutes(5);
  Duration pushDeadline = std::chrono::seconds(30);
  Duration peerTimeout = std::chrono::seconds(60);
  int64_t pushMaxBytes = kPushMaxBytes;
};

class Replicator {
 public:
  explicit Replicator(ReplicatorConfig cfg);
  // Cancels and waits for the pushes still running.
  ~Replicator();

  // Sends one blob to every peer in the background.
  void push(const std::string& hash, int64_t size);
  // A pull cycle at once, then one every pullPeriod, until ctx ends.
  void pullLoop(const Context& ctx);
  void pullCycle(const Context& ctx);
  Status pullFrom(const Context& ctx, const PeerClient& peer);
  // Waits until no push is running (tests).
  void waitForPushes();

 private:
  bool allowed(const Context& ctx) const;
  void pushRound(const Context& ctx, const std::string& hash);
  void pushToPeer(const Context& ctx, const PeerClient& peer, const std::string& hash);
  Status download(const Context& ctx, const PeerClient& peer, const std::string& hash);
  Status indexStrayFiles(const std::vector<std::string>& present);

  ReplicatorConfig cfg_;
  Context background_;
  std::mutex mu_;
  struct Running {
    Task task;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Running> pushes_;
};

}  // namespace cv::storage
