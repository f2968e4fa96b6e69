#pragma once
// Copies blobs between the user's storage nodes. A fresh upload is pushed to every peer;
// a pull loop asks each peer for what it recorded since the last pull and fetches what is
// missing here. Nothing is pushed or pulled on a metered network unless allowed.
//
// Pushes go through bounded queues: uploads hand their hash to one dispatcher, which asks
// for the peer list at most once a minute and passes the hashes on to one queue and one worker per
// peer. A full queue drops the hash (and says so in the log): pushes only speed things up,
// every blob reaches the peers through their pulls anyway.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "storage/control_plane.hpp"
#include "storage/index.hpp"
#include "storage/peer_client.hpp"
#include "storage/quota_ledger.hpp"
#include "storage/store.hpp"

namespace cv::storage {

inline constexpr int64_t kPushMaxBytes = 200 * (int64_t(1) << 20);
inline constexpr size_t kPushQueueCap = 1000;
// Hashes asked about in one check call to a peer.
inline constexpr size_t kPushCheckBatch = 100;
// Failures of one blob from one peer before it stops holding the pull cursor.
inline constexpr int64_t kPullSetAsideAfter = 3;
// Set-aside blobs tried again per peer and pull cycle.
inline constexpr int kPullRetriesPerCycle = 50;

struct ReplicatorConfig {
  std::string userId;
  std::string deviceId;
  Store* store = nullptr;
  Index* index = nullptr;
  QuotaLedger* ledger = nullptr;  // pulled blobs obey the node's quota and free-space floor
  std::shared_ptr<PeerProvider> peers;
  std::string peerToken;
  bool allowMetered = false;
  // True when the machine is on a metered connection.
  std::function<bool(const Context&)> metered;
  Clock* clock = &systemClock();
  Duration pullPeriod = std::chrono::minutes(5);
  Duration pushDeadline = std::chrono::seconds(30);
  // How long pushes keep using a peer list before they ask the control server again.
  Duration pushPeerListTtl = std::chrono::seconds(60);
  Duration peerTimeout = std::chrono::seconds(60);
  int64_t pushMaxBytes = kPushMaxBytes;
  size_t pushQueueCap = kPushQueueCap;
  int64_t pullSetAsideAfter = kPullSetAsideAfter;
};

class Replicator {
 public:
  explicit Replicator(ReplicatorConfig cfg);
  // Cancels the pushes still running and waits for their workers.
  ~Replicator();

  // Queues one blob for every peer; returns at once.
  void push(const std::string& hash, int64_t size);
  // A pull cycle at once, then one every pullPeriod, until ctx ends.
  void pullLoop(const Context& ctx);
  void pullCycle(const Context& ctx);
  Status pullFrom(const Context& ctx, const PeerClient& peer);
  // Waits (at most `limit`) until every queued push has been handled; false on time-out.
  bool waitForPushes(Duration limit = std::chrono::seconds(30));
  // Hashes dropped because a queue was full.
  int64_t droppedPushes();

 private:
  struct PeerQueue {
    StoragePeer peer;
    std::deque<std::string> hashes;
    bool busy = false;
    Task worker;
  };
  enum class Outcome { Pulled, Unpullable, LocalFailure, PeerFailure };

  bool allowed(const Context& ctx) const;
  void dispatchLoop(const Context& ctx);
  // The peers to push to, from the control server or the list fetched lately.
  std::vector<StoragePeer> pushPeers(const Context& ctx);
  void peerLoop(const Context& ctx, PeerQueue& q);
  // Whether the dispatcher and every peer queue are empty and idle; caller holds mu_.
  bool idleLocked() const;
  void pushBatch(const Context& ctx, const PeerClient& peer, const std::vector<std::string>& hashes);
  Outcome download(const Context& ctx, const PeerClient& peer, const std::string& hash, Error& err);
  // Tries the blobs set aside for the peer once more.
  void retrySetAside(const Context& ctx, const PeerClient& peer);

  ReplicatorConfig cfg_;
  Context background_;
  std::mutex mu_;  // guards the queues, the peer table and the flags below
  std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<std::string> incoming_;
  bool dispatching_ = false;
  int64_t dropped_ = 0;
  bool overflowing_ = false;  // the last push found the incoming queue full
  std::map<std::string, std::unique_ptr<PeerQueue>> queues_;
  Task dispatcher_;
  // Used by the dispatcher only.
  std::optional<std::vector<StoragePeer>> listed_;
  TimePoint listedAt_;
};

}  // namespace cv::storage
