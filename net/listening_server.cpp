// A TCP listener's connections. A connection holds a pooled thread while it has work (a TLS
// handshake, a request) and for a short linger after it; then it parks: one watcher thread
// holds every parked connection in an edge-triggered poller and hands it back to the pool
// when its next request arrives, or closes it when its idle or header deadline passes. The
// same registration reports a hang-up while a handler runs, so no request pays for a watch
// of its own.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/worker_pool.hpp"
#include "net/connection_loop.hpp"
#include "net/forwarder.hpp"
#include "platform/readiness_poller.hpp"
#include "platform/tcp_listener.hpp"

namespace cv::net {

namespace {

using Steady = std::chrono::steady_clock;

// A failing accept is logged at most this often.
constexpr Duration kAcceptErrorLogInterval = std::chrono::seconds(10);
// A pool thread with no connection to serve for this long ends.
constexpr Duration kWorkerIdleExit = std::chrono::seconds(5);
// Threads at most when the server sets no connection cap.
constexpr size_t kUncappedThreads = 1024;

// A log line that may repeat many times a second goes out at most once an interval, with
// the count of the ones held back.
class ThrottledLog {
 public:
  void log(const std::string& line) {
    auto now = Steady::now();
    if (logged_ && now - last_ < kAcceptErrorLogInterval) {
      ++held_;
      return;
    }
    if (held_ > 0) CV_LOG("{} (and {} more like it)", line, held_);
    else CV_LOG("{}", line);
    logged_ = true;
    last_ = now;
    held_ = 0;
  }

 private:
  bool logged_ = false;
  Steady::time_point last_;
  uint64_t held_ = 0;
};

class ServerCore final : public ConnOwner {
 public:
  ServerCore(ServerOptions o, Handler h, std::unique_ptr<platform::TcpListener> l,
             std::unique_ptr<platform::ReadinessPoller> p, std::shared_ptr<ServerTls> t)
      : opts(std::move(o)),
        handler(std::move(h)),
        listener(std::move(l)),
        poller_(std::move(p)),
        tls_(std::move(t)),
        pool_(opts.maxConnections > 0 ? opts.maxConnections : kUncappedThreads, SIZE_MAX, kWorkerIdleExit) {
    if (opts.forward) forwarder_ = std::make_unique<Forwarder>(*poller_, opts, [this] { return closing(); });
    watcher_ = std::thread([this] { watch(); });
  }
  ~ServerCore() override {
    {
      std::lock_guard lock(mu_);
      watcherStop_ = true;
    }
    poller_->wake();
    watcher_.join();
  }

  const ServerOptions opts;
  const Handler handler;
  const std::unique_ptr<platform::TcpListener> listener;

  // ---- ConnOwner ----

  bool beginRequest(uint64_t id) override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (auto it = conns_.find(id); it != conns_.end()) it->second.inRequest = true;
    ++active_;
    return true;
  }
  void endRequest(uint64_t id) override {
    {
      std::lock_guard lock(mu_);
      if (auto it = conns_.find(id); it != conns_.end()) {
        it->second.inRequest = false;
        it->second.idleSince = Steady::now();
      }
      --active_;
    }
    cv_.notify_all();
  }
  bool closing() override {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void watchHangup(uint64_t id, std::optional<Context> handlerCtx) override {
    bool gone = false;
    {
      std::lock_guard lock(mu_);
      auto it = conns_.find(id);
      if (it == conns_.end()) return;
      it->second.handlerCtx = handlerCtx;
      gone = handlerCtx && it->second.hungUp;
    }
    if (gone) handlerCtx->cancel();
  }

  // ---- serving ----

  Status serve() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return fail(errServerClosed());
      if (serving_) return fail("http: server already serving");
      serving_ = true;
    }
    Duration backoff = Duration::zero();
    ThrottledLog acceptErrors;
    for (;;) {
      auto accepted = listener->accept();
      if (accepted) {
        backoff = Duration::zero();
        admit(std::move(*accepted));
        continue;
      }
      if (closing() || listener->closed()) break;
      // Out of descriptors or a transient network error: wait a little and go on.
      backoff = backoff == Duration::zero() ? Duration(std::chrono::milliseconds(5))
                                            : std::min<Duration>(backoff * 2, std::chrono::seconds(1));
      acceptErrors.log("[http] " + accepted.error().message());
      root_.waitFor(backoff);
    }
    {
      // Notified under the lock: once shutdown sees serving_ false it may free this core.
      std::lock_guard lock(mu_);
      serving_ = false;
      cv_.notify_all();
    }
    return fail(errServerClosed());
  }

  Status shutdown(Duration grace) {
    std::vector<std::shared_ptr<ServedConn>> parked;
    std::vector<Context> waiting;
    std::unique_lock lock(mu_);
    closed_ = true;
    listener->close();  // wakes a blocked accept
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->second.parked) {
        parked.push_back(std::move(it->second.conn));
        it = forgetLocked(it);
      } else {
        if (!it->second.inRequest) waiting.push_back(it->second.conn->ctx);
        ++it;
      }
    }
    lock.unlock();
    cv_.notify_all();
    parked.clear();
    for (auto& ctx : waiting) ctx.cancel();
    lock.lock();
    bool finished = cv_.wait_for(lock, grace, [&] { return active_ == 0; });
    int cutCount = active_;
    lock.unlock();

    root_.cancel();
    lock.lock();
    while (!cv_.wait_for(lock, std::chrono::seconds(5), [&] { return conns_.empty() && !serving_; }))
      CV_LOG("[http] shutdown: waiting for {} connection(s) whose handlers ignore cancellation", conns_.size());
    if (finished) return ok();
    return fail(Error::withCause("http: shutdown cut " + std::to_string(cutCount) + " open request(s) after " +
                                     goDuration(grace),
                                 errDeadlineExceeded()));
  }

 private:
  struct Entry {
    std::shared_ptr<ServedConn> conn;
    int fd = -1;
    bool parked = false;
    bool inRequest = false;
    bool evicted = false;  // cut to make room; no longer counted against the cap
    bool hungUp = false;
    Steady::time_point idleSince;  // the end of its last request, or its arrival
    std::optional<Steady::time_point> deadline;  // while parked
    std::optional<Context> handlerCtx;
  };
  using Table = std::map<uint64_t, Entry>;

  // Takes a new connection in, making room at the cap by closing the oldest idle one.
  void admit(platform::AcceptedSocket sock) {
    auto conn = std::make_shared<ServedConn>();
    conn->conn = Conn::fromSocket(sock.fd, std::move(sock.remoteAddr));
    conn->tls = tls_ != nullptr;
    std::shared_ptr<ServedConn> evictedParked;
    std::optional<Context> evictedBusy;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      if (opts.maxConnections > 0 && conns_.size() - evicting_ >= opts.maxConnections) {
        if (!makeRoomLocked(evictedParked, evictedBusy)) {
          refusedConns_.log("[http] " + std::to_string(opts.maxConnections) +
                            " connections open, all busy: refusing new ones");
          return;  // the socket closes with `conn`
        }
      }
      conn->id = nextId_++;
      conn->ctx = root_.child();
      conn->cut = conn->conn->interruptOn(conn->ctx);
      Entry e;
      e.conn = conn;
      e.idleSince = Steady::now();
      e.fd = conn->conn->fd();
      // A forwarding server reads a plain connection's first request on its event loop too.
      bool parkNow = forwarder_ && !tls_;
      bool wakeWatcher = parkNow && setParkedLocked(e, conn->id, after(opts.readHeaderTimeout));
      if (auto st = poller_->add(e.fd, conn->id, parkNow ? parkedInterest() : platform::ReadinessPoller::kHangup);
          !st) {
        CV_LOG("[http] cannot watch a connection: {}", st.error().message());
        if (e.deadline) deadlines_.erase({*e.deadline, conn->id});
        conn.reset();
      } else {
        conns_.emplace(conn->id, std::move(e));
        if (parkNow) conn.reset();  // the watcher has it
        if (wakeWatcher) poller_->wake();
      }
    }
    if (evictedBusy) evictedBusy->cancel();
    evictedParked.reset();
    if (conn) dispatch(conn);
  }

  // Picks the connection to end at the cap: the one idle the longest, parked or waiting on
  // its thread for a request. False when every connection is busy with a request.
  bool makeRoomLocked(std::shared_ptr<ServedConn>& parked, std::optional<Context>& busy) {
    Table::iterator oldest = conns_.end();
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      const Entry& e = it->second;
      if (e.inRequest || e.evicted) continue;
      if (oldest == conns_.end() || e.idleSince < oldest->second.idleSince) oldest = it;
    }
    if (oldest == conns_.end()) return false;
    if (oldest->second.parked) {
      parked = std::move(oldest->second.conn);
      forgetLocked(oldest);
    } else {
      oldest->second.evicted = true;
      ++evicting_;
      busy = oldest->second.conn->ctx;
    }
    return true;
  }

  // Runs the connection on a pool thread until it parks or ends.
  void dispatch(const std::shared_ptr<ServedConn>& conn) {
    bool queued = pool_.submit([this, conn] { run(conn); });
    if (!queued) close(conn);
  }

  void run(const std::shared_ptr<ServedConn>& c) {
    if (c->tls && !c->handshaken) {
      if (!c->conn->waitReadable(opts.keepAliveLinger)) return park(c);
      auto st = c->conn->acceptTls(*tls_, opts.readHeaderTimeout);
      if (!st) {
        if (!c->ctx.done() && st.error().message() != "tls: handshake: connection closed by peer")
          CV_LOG("[http] TLS handshake error from {}: {}", c->conn->remoteAddress(), st.error().message());
        return close(c);
      }
      c->handshaken = true;
      if (forwarder_ && !c->conn->hasBufferedInput()) return park(c);
    }
    if (serveRequests(*c, handler, opts, this) == LoopEnd::kPark) return park(c);
    if (c->lingerOnClose) lingerClose(*c);
    close(c);
  }

  // Hands the connection to the watcher until its next request or its deadline.
  void park(const std::shared_ptr<ServedConn>& c) {
    std::unique_lock lock(mu_);
    auto it = conns_.find(c->id);
    if (it == conns_.end()) return;
    if (closed_ || c->ctx.done()) {
      lock.unlock();
      return close(c);
    }
    Entry& e = it->second;
    bool wakeWatcher = setParkedLocked(e, c->id, after(c->firstRequest ? opts.readHeaderTimeout : opts.idleTimeout));
    // Registering for bytes reports those that came since the last read, so none are missed.
    if (auto st = poller_->change(e.fd, c->id, parkedInterest()); !st) {
      CV_LOG("[http] cannot park a connection: {}", st.error().message());
      forgetLocked(it);
      return;
    }
    if (wakeWatcher) poller_->wake();
  }

  static std::optional<Steady::time_point> after(Duration limit) {
    if (limit <= Duration::zero()) return std::nullopt;
    return Steady::now() + limit;
  }

  // Marks a connection parked until `deadline` (none: no limit); true when the watcher
  // must wake to take the new deadline into account.
  bool setParkedLocked(Entry& e, uint64_t id, std::optional<Steady::time_point> deadline) {
    e.parked = true;
    e.deadline = deadline;
    if (e.deadline) deadlines_.emplace(*e.deadline, id);
    return e.deadline && (!watcherWakesAt_ || *e.deadline < *watcherWakesAt_);
  }

  // What a parked connection is watched for. A forwarding server keeps one registration for
  // a connection's whole life, so it also asks for room to write, which its forwards need.
  uint32_t parkedInterest() const {
    using P = platform::ReadinessPoller;
    return P::kReadable | P::kHangup | (forwarder_ ? uint32_t{P::kWritable} : 0u);
  }

  void close(const std::shared_ptr<ServedConn>& c) {
    {
      std::lock_guard lock(mu_);
      if (auto it = conns_.find(c->id); it != conns_.end()) forgetLocked(it);
    }
    cv_.notify_all();
  }

  // Removes the table entry; the socket closes with the last reference to the connection.
  // A closed descriptor leaves the poller by itself.
  Table::iterator forgetLocked(Table::iterator it) {
    Entry& e = it->second;
    if (e.evicted) --evicting_;
    if (e.parked && e.deadline) deadlines_.erase({*e.deadline, it->first});
    return conns_.erase(it);
  }

  // The watcher: wakes parked connections whose next request arrives, closes those whose
  // deadline passed, and cancels the handler of a connection whose peer hung up. On a
  // forwarding server it is also the event loop that reads request heads and forwards.
  void watch() {
    std::vector<platform::ReadinessPoller::Event> events, upstreamEvents, forwardEvents;
    std::vector<std::shared_ptr<ServedConn>> woken, expired;
    std::deque<std::shared_ptr<ServedConn>> toRead;
    std::vector<Forwarder::Finished> finished;
    std::vector<Context> hungUp;
    for (;;) {
      std::optional<Steady::time_point> wakeAt;
      {
        std::lock_guard lock(mu_);
        if (watcherStop_) return;
        watcherWakesAt_.reset();
        if (!deadlines_.empty()) watcherWakesAt_ = deadlines_.begin()->first;
        wakeAt = watcherWakesAt_;
      }
      if (forwarder_)
        if (auto d = forwarder_->nextDeadline(); d && (!wakeAt || *d < *wakeAt)) wakeAt = d;
      Duration timeout = Duration(-1);
      if (wakeAt) timeout = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(*wakeAt - Steady::now()));
      if (auto st = poller_->wait(events, timeout); !st) {
        CV_LOG("[http] connection watcher: {}", st.error().message());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      {
        std::lock_guard lock(mu_);
        for (const auto& ev : events) {
          if (forwarder_ && (ev.key & Forwarder::kUpstreamKeyBit)) {
            upstreamEvents.push_back(ev);
            continue;
          }
          auto it = conns_.find(ev.key);
          if (it == conns_.end()) continue;
          Entry& e = it->second;
          if (!e.parked) {
            if (forwarder_ && forwarder_->forwarding(ev.key)) {
              forwardEvents.push_back(ev);
            } else if (ev.hangup) {
              e.hungUp = true;
              if (e.handlerCtx) hungUp.push_back(*e.handlerCtx);
            }
            continue;
          }
          if (!ev.readable && !ev.hangup) continue;  // room to write: nothing to do while parked
          if (e.deadline) deadlines_.erase({*e.deadline, it->first});
          e.parked = false;
          e.deadline.reset();
          if (ev.hangup && !ev.readable) {
            expired.push_back(std::move(e.conn));
            forgetLocked(it);
            continue;
          }
          if (forwarder_) {
            // A TLS handshake is a thread's work; request heads are the event loop's.
            if (e.conn->tls && !e.conn->handshaken) woken.push_back(e.conn);
            else toRead.push_back(e.conn);
            continue;
          }
          // Busy again: only a hang-up matters until it parks next.
          if (auto st = poller_->change(e.fd, ev.key, platform::ReadinessPoller::kHangup); !st)
            CV_LOG("[http] cannot watch a connection: {}", st.error().message());
          woken.push_back(e.conn);
        }
        auto now = Steady::now();
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
          auto it = conns_.find(deadlines_.begin()->second);
          deadlines_.erase(deadlines_.begin());
          if (it == conns_.end()) continue;
          it->second.deadline.reset();
          expired.push_back(std::move(it->second.conn));
          forgetLocked(it);
        }
      }
      if (!expired.empty()) cv_.notify_all();
      expired.clear();
      for (auto& ctx : hungUp) ctx.cancel();
      hungUp.clear();
      for (auto& c : woken) dispatch(c);
      woken.clear();
      if (forwarder_) {
        for (const auto& ev : upstreamEvents) forwarder_->onUpstreamEvent(ev, finished);
        for (const auto& ev : forwardEvents) forwarder_->onClientEvent(ev.key, ev, finished);
        forwarder_->expire(Steady::now(), finished);
        upstreamEvents.clear();
        forwardEvents.clear();
        serveOnLoop(toRead, finished);
      }
    }
  }

  // Reads the request heads of connections with bytes waiting and takes back those whose
  // forward ended, until neither is left.
  void serveOnLoop(std::deque<std::shared_ptr<ServedConn>>& toRead, std::vector<Forwarder::Finished>& finished) {
    for (;;) {
      for (auto& f : finished) {
        endRequest(f.client->id);
        if (f.givenBack && !closing()) {
          dispatch(f.client);
          continue;
        }
        if (!f.keepAlive || closing()) {
          close(f.client);
          continue;
        }
        f.client->firstRequest = false;
        if (f.inputWaiting || !f.client->pending.empty() || f.client->conn->hasBufferedInput())
          toRead.push_back(std::move(f.client));
        else
          parkOnLoop(f.client);
      }
      finished.clear();
      if (toRead.empty()) return;
      auto c = std::move(toRead.front());
      toRead.pop_front();
      readOnLoop(c, finished);
    }
  }

  void readOnLoop(const std::shared_ptr<ServedConn>& c, std::vector<Forwarder::Finished>& finished) {
    if (!beginRequest(c->id)) return close(c);
    auto outcome = forwarder_->readHead(c, finished);
    if (outcome == Forwarder::HeadOutcome::kForwarded) {
      c->headSince.reset();
      return;  // the request ends with its Finished
    }
    endRequest(c->id);
    switch (outcome) {
      case Forwarder::HeadOutcome::kNeedMore:
        return parkOnLoop(c);
      case Forwarder::HeadOutcome::kToHandler:
        c->headSince.reset();
        return dispatch(c);
      default:
        return close(c);
    }
  }

  // Parks a connection the event loop holds. A head begun is due within the header limit
  // of its first byte, however slowly the rest trickles in.
  void parkOnLoop(const std::shared_ptr<ServedConn>& c) {
    std::optional<Steady::time_point> deadline;
    if (!c->pending.empty()) {
      if (!c->headSince) c->headSince = Steady::now();
      if (opts.readHeaderTimeout > Duration::zero()) deadline = *c->headSince + opts.readHeaderTimeout;
    } else {
      deadline = after(c->firstRequest ? opts.readHeaderTimeout : opts.idleTimeout);
    }
    {
      std::lock_guard lock(mu_);
      auto it = conns_.find(c->id);
      if (it == conns_.end()) return;
      if (!closed_ && !c->ctx.done()) {
        setParkedLocked(it->second, c->id, deadline);  // the loop takes the deadline in before it waits
        return;
      }
      forgetLocked(it);
    }
    cv_.notify_all();
  }

  const std::unique_ptr<platform::ReadinessPoller> poller_;
  const std::shared_ptr<ServerTls> tls_;
  std::unique_ptr<Forwarder> forwarder_;  // with ServerOptions::forward; used by the watcher only
  Context root_;  // its end cuts every connection

  std::mutex mu_;  // guards the connection table, the deadlines and the counters below
  std::condition_variable cv_;
  bool closed_ = false;
  bool serving_ = false;
  int active_ = 0;  // requests in progress
  size_t evicting_ = 0;  // connections cut to make room that have not ended yet
  uint64_t nextId_ = 1;
  Table conns_;
  std::set<std::pair<Steady::time_point, uint64_t>> deadlines_;  // of parked connections
  std::optional<Steady::time_point> watcherWakesAt_;
  bool watcherStop_ = false;
  ThrottledLog refusedConns_;

  WorkerPool pool_;  // after everything its jobs use, so it is joined first
  std::thread watcher_;
};

class TcpServer final : public Server {
 public:
  TcpServer(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
  ~TcpServer() override { close(); }
  int port() const override { return core_->listener->port(); }
  Status serve() override { return core_->serve(); }
  Status shutdown(Duration grace) override { return core_->shutdown(grace); }
  void close() override { (void)core_->shutdown(Duration::zero()); }

 private:
  std::shared_ptr<ServerCore> core_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::listen(const std::string& host, int port, ServerOptions opts,
                                               Handler handler) {
  std::shared_ptr<ServerTls> tls;
  if (opts.tls) {
    auto made = ServerTls::make(opts.tls->certPem, opts.tls->keyPem);
    if (!made) return fail(made.error());
    tls = std::move(*made);
  }
  auto poller = platform::ReadinessPoller::create();
  if (!poller) return failWrap("http: connection watcher", poller.error());
  auto listener = platform::TcpListener::listen(host, port);
  if (!listener) return fail(listener.error());
  auto core = std::make_shared<ServerCore>(std::move(opts), std::move(handler), std::move(*listener),
                                           std::move(*poller), std::move(tls));
  return std::unique_ptr<Server>(new TcpServer(std::move(core)));
}

}  // namespace cv::net
