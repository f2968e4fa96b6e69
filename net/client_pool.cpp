#include "net/client_pool.hpp"

#include <algorithm>
#include <vector>

namespace cv::net {

Result<std::unique_ptr<Conn>> PoolShared::acquire(const Context& ctx, const std::string& key) {
  CancelHook wake = ctx.onCancel([this] {
    std::lock_guard lock(mu);
    freed.notify_all();
  });
  std::vector<std::unique_ptr<Conn>> stale;  // closed outside the lock
  std::unique_lock lock(mu);
  for (;;) {
    Destination& d = destinations[key];  // looked up anew: a release may erase it
    while (!d.idle.empty()) {
      Idle entry = std::move(d.idle.back());
      d.idle.pop_back();
      if (std::chrono::steady_clock::now() - entry.since < kIdleConnTimeout && entry.conn->quietWhileIdle())
        return std::move(entry.conn);
      stale.push_back(std::move(entry.conn));
      --d.open;
    }
    if (d.open < maxConns) {
      ++d.open;
      return std::unique_ptr<Conn>();
    }
    if (ctx.done())
      return fail(ctx.err().wrap("wait for one of " + std::to_string(maxConns) + " connections"));
    ++waiting;
    freed.wait(lock);
    --waiting;
  }
}

void PoolShared::release(const std::string& key, std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu);
  auto it = destinations.find(key);
  if (it == destinations.end()) return;  // emptied by closeIdle
  Destination& d = it->second;
  if (conn && d.idle.size() < std::min(maxIdle, maxConns)) {
    d.idle.push_back({std::move(conn), std::chrono::steady_clock::now()});
  } else {
    --d.open;
    if (d.open == 0) destinations.erase(it);
  }
  freed.notify_all();  // waiters of every destination share the one condition
  // conn, if still held, closes here; a plain close never blocks
}

void PoolShared::closeIdle() {
  std::lock_guard lock(mu);
  for (auto it = destinations.begin(); it != destinations.end();) {
    it->second.open -= it->second.idle.size();
    it->second.idle.clear();
    it = it->second.open == 0 ? destinations.erase(it) : std::next(it);
  }
}

ClientStats PoolShared::stats() {
  std::lock_guard lock(mu);
  ClientStats out;
  out.waiting = waiting;
  for (const auto& [key, d] : destinations) {
    out.open += d.open;
    out.idle += d.idle.size();
  }
  return out;
}

void Lease::end(bool keep) {
  if (!pool) return;
  std::unique_ptr<Conn> kept = keep ? std::move(conn) : nullptr;
  conn.reset();
  pool->release(key, std::move(kept));
  pool.reset();
}

}  // namespace cv::net
