#pragma once
// The client's connections by destination (internal to net/): at most maxConns open per
// destination (in use, idle or being dialled), of which up to maxIdle wait idle for reuse.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.hpp"
#include "net/client.hpp"
#include "net/dial.hpp"

namespace cv::net {

// How long a pooled connection may sit unused before it is closed instead of reused.
inline constexpr Duration kIdleConnTimeout = std::chrono::seconds(90);

struct PoolShared {
  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
  };
  struct Destination {
    std::deque<Idle> idle;
    size_t open = 0;
  };
  std::mutex mu;  // guards destinations and waiting
  std::condition_variable freed;
  std::map<std::string, Destination> destinations;
  size_t waiting = 0;
  size_t maxIdle = 0;
  size_t maxConns = 1;

  // A kept connection, or null with the right to dial one; waits while the destination
  // is at its cap, until `ctx` ends.
  Result<std::unique_ptr<Conn>> acquire(const Context& ctx, const std::string& key);
  // Gives a connection's place back: kept idle when `conn` is set and there is room.
  void release(const std::string& key, std::unique_ptr<Conn> conn);
  void closeIdle();
  ClientStats stats();
};

// One connection's place in the pool, held from acquire until the exchange ends; gives
// the place back exactly once.
struct Lease {
  std::shared_ptr<PoolShared> pool;
  std::string key;
  std::unique_ptr<Conn> conn;

  Lease() = default;
  Lease(std::shared_ptr<PoolShared> p, std::string k) : pool(std::move(p)), key(std::move(k)) {}
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease() { end(false); }

  // Ends the lease; the connection stays for reuse when `keep` and the pool has room.
  void end(bool keep);
};

}  // namespace cv::net
