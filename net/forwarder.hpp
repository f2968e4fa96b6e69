#pragma once
// Internal to net/: the requests a server forwards by a ForwardPlan, moved between the
// client and the upstream on the server's event loop, never on a thread of their own.
// Every call runs on the loop's thread; nothing here blocks.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/connection_loop.hpp"
#include "platform/readiness_poller.hpp"

namespace cv::net {

class Forwarder {
 public:
  // Poller keys with this bit belong to upstream connections; the rest are client ids.
  static constexpr uint64_t kUpstreamKeyBit = uint64_t{1} << 63;

  // Idle upstream connections kept per upstream, for reuse.
  static constexpr size_t kMaxIdleUpstreams = 256;

  // A client connection the forwarder is done with: it may serve a next request when
  // `keepAlive`; `inputWaiting` says bytes of it may be there already.
  struct Finished {
    std::shared_ptr<ServedConn> client;
    bool keepAlive = false;
    bool inputWaiting = false;
    // The request went back to the front of ServedConn::pending for the handler.
    bool givenBack = false;
  };

  // What reading a parked connection's next request head came to.
  enum class HeadOutcome {
    kNeedMore,   // the head is not complete yet; the connection stays parked
    kClosed,     // the client ended or failed: close it
    kToHandler,  // the handler serves it (the bytes read are in ServedConn::pending)
    kForwarded,  // forwarding started (and may have finished: see `done`)
  };

  // `serverClosing` tells a reply to say the connection ends after it.
  Forwarder(platform::ReadinessPoller& poller, const ServerOptions& opts, std::function<bool()> serverClosing);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Reads what the client sent without waiting and, once a request head is complete,
  // forwards it when the server's selector takes it.
  HeadOutcome readHead(const std::shared_ptr<ServedConn>& client, std::vector<Finished>& done);

  // True while a request of this client is being forwarded.
  bool forwarding(uint64_t clientId) const;
  void onClientEvent(uint64_t clientId, const platform::ReadinessPoller::Event& ev, std::vector<Finished>& done);
  void onUpstreamEvent(const platform::ReadinessPoller::Event& ev, std::vector<Finished>& done);

  // The earliest time expire() has something to do.
  std::optional<std::chrono::steady_clock::time_point> nextDeadline() const;
  // Ends the forwards whose client stopped sending its request body for too long.
  void expire(std::chrono::steady_clock::time_point now, std::vector<Finished>& done);

 private:
  struct Upstream;
  struct Exchange;

  void start(std::unique_ptr<Exchange> ex, std::vector<Finished>& done);
  void newReply(Exchange& ex);
  // Nothing of the reply went out yet: the watcher may take the request back, else 502.
  void failBeforeReply(Exchange& ex, const std::string& why);
  void giveBack(Exchange& ex);
  std::string badGatewayBody(Exchange& ex);
  // Takes an upstream's TLS handshake as far as it goes; true when something changed.
  bool handshake(Exchange& ex);
  // Moves bytes in both directions until nothing moves without waiting.
  void advance(Exchange& ex, std::vector<Finished>& done);
  bool pullClientBody(Exchange& ex);
  bool pushUpstream(Exchange& ex);
  bool pullUpstream(Exchange& ex);
  bool pushClient(Exchange& ex);
  bool feedReply(Exchange& ex);
  // The upstream failed or ended before its reply was complete.
  void upstreamBroke(Exchange& ex, const std::string& why);
  void replyBadGateway(Exchange& ex);
  // A kept connection to the plan's upstream, or a new one when `fresh`; `why` says what failed.
  bool connectUpstream(Exchange& ex, bool fresh, std::string& why);
  Upstream* takeIdle(const std::string& poolKey);
  void releaseUpstream(Exchange& ex, bool reusable);
  void closeUpstream(uint64_t key);
  void finish(Exchange& ex, std::vector<Finished>& done);

  platform::ReadinessPoller& poller_;
  const ServerOptions& opts_;
  const std::function<bool()> serverClosing_;
  uint64_t nextUpstreamId_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Upstream>> upstreams_;       // by poller key
  std::unordered_map<std::string, std::vector<uint64_t>> idle_;             // by pool key, newest last
  std::unordered_map<uint64_t, std::unique_ptr<Exchange>> exchanges_;       // by client id
};

}  // namespace cv::net
