#pragma once
// Requests sent and forgotten from one event-loop thread, for a sender of many small
// records (usage reports) that must not hold a thread for each one in flight. Each reply is
// read to its end, so connections are kept and reused, and then dropped.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "net/client.hpp"

namespace cv::net {

struct PostLoopOptions {
  size_t maxPending = 64;  // requests queued or in flight at most
  // Each request, from its queueing to its reply's end (a host name's lookup included).
  Duration timeout = std::chrono::seconds(8);
  std::string extraRootsPem;  // trusted for https beside the system store
  size_t maxIdlePerHost = 16;  // kept connections per destination
  // The loop takes up what is ready at most once per this long: requests queued and
  // replies arrived in the meantime are handled in one round, so a steady stream of small
  // requests costs one wake per round instead of two per request. Zero: a round per event.
  Duration roundEvery = std::chrono::microseconds(500);
};

class PostLoop {
 public:
  static Result<std::unique_ptr<PostLoop>> start(PostLoopOptions opts = {});
  // Ends the thread; requests not done are dropped.
  ~PostLoop();
  PostLoop(const PostLoop&) = delete;
  PostLoop& operator=(const PostLoop&) = delete;

  // Queues the request (method, URL, fields, body; a body reader is not supported) without
  // waiting. False when maxPending requests are queued or in flight already, or the URL is
  // not an http or https one.
  bool post(ClientRequest req);

  struct Stats {
    size_t pending = 0;       // queued or in flight
    uint64_t completed = 0;   // replies read to their end (any status)
    uint64_t failed = 0;      // failed or timed out
    uint64_t connections = 0; // opened so far
  };
  Stats stats() const;

  struct Impl;

 private:
  explicit PostLoop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cv::net
