// One thread, one readiness poller, and for each request a kept or new connection that the
// loop moves through connect, TLS handshake, write and read without ever waiting on it.
#include "net/post_loop.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "net/dial.hpp"
#include "net/reply_relay.hpp"
#include "net/reply_writer.hpp"
#include "net/upstream_io.hpp"
#include "net/url.hpp"
#include "platform/readiness_poller.hpp"

namespace cv::net {

using Steady = std::chrono::steady_clock;

namespace {

constexpr size_t kReadBytes = 16 * 1024;
constexpr size_t kReplyHeaderLimit = 64 * 1024;
// A host name's addresses are looked up again after this long.
constexpr Duration kLookupKept = std::chrono::seconds(60);

struct Job {
  // The request as it goes on the wire, made on the caller's thread: the loop then frees
  // one string per request, not every piece of a request another thread allocated.
  std::string bytes;
  Url url;
  std::string poolKey;  // scheme://host:port
  Steady::time_point deadline;
  bool repeated = false;  // sent again after a kept connection turned out closed
};

// One connection, idle or carrying one job.
struct Link {
  uint64_t key = 0;
  int fd = -1;
  std::unique_ptr<Conn> tls;  // over TLS: owns the socket
  std::string tlsName;
  std::string poolKey;
  bool connecting = false;
  bool handshaking = false;
  bool readReady = false;
  bool writeReady = false;

  std::optional<Job> job;
  bool reused = false;
  size_t outPos = 0;  // of job->bytes sent
  std::string in;
  std::unique_ptr<ReplyRelay> reply;
  bool replyStarted = false;

  ~Link() {
    if (!tls && fd >= 0) platform::socketClose(fd);
  }
};

std::string requestBytes(const ClientRequest& r, const Url& url) {
  std::string out;
  out.reserve(256 + r.body.size());
  out.append(r.method).append(" ").append(url.requestTarget()).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(url.hostHeader()).append("\r\n");
  for (const auto& [name, value] : r.headers.entries()) {
    if (equalFold(name, "Host") || equalFold(name, "Content-Length") ||
        equalFold(name, "Transfer-Encoding"))
      continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("Content-Length: ").append(std::to_string(r.body.size())).append("\r\n\r\n");
  out.append(r.body);
  return out;
}

}  // namespace

struct PostLoop::Impl {
  PostLoopOptions opts;
  std::unique_ptr<platform::ReadinessPoller> poller;

  mutable std::mutex mu;  // guards queue and stop
  std::deque<Job> queue;
  bool stop = false;
  Context life;  // ends with the loop, and with it any lookup in progress
  std::atomic<size_t> pending{0};
  std::atomic<uint64_t> completed{0}, failed{0}, connections{0};

  // The loop thread's own.
  std::unordered_map<uint64_t, std::unique_ptr<Link>> links;
  std::unordered_map<std::string, std::vector<uint64_t>> idle;  // by pool key, newest last
  std::unordered_map<std::string, std::pair<std::string, Steady::time_point>> lookedUp;  // host -> address
  std::shared_ptr<TlsTrust> trust;
  uint64_t nextKey = 1;
  std::thread thread;

  void run();
  void start(Job job);
  bool connect(Link& link, const Job& job, std::string& why);
  void advance(Link& link);
  void done(Link& link, bool reusable);
  void broke(Link& link, const std::string& why);
  void close(uint64_t key);
  std::optional<Steady::time_point> nextDeadline() const;
};

PostLoop::PostLoop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<PostLoop>> PostLoop::start(PostLoopOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  auto poller = platform::ReadinessPoller::create();
  if (!poller) return failWrap("post loop", poller.error());
  impl->poller = std::move(*poller);
  platform::ignoreBrokenPipeSignal();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<PostLoop>(new PostLoop(std::move(impl)));
}

PostLoop::~PostLoop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->life.cancel();
  impl_->poller->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool PostLoop::post(ClientRequest req) {
  auto url = Url::parse(req.url);
  if (!url || (url->scheme != "http" && url->scheme != "https") || req.bodyReader) return false;
  size_t taken = impl_->pending.load();
  do {
    if (taken >= impl_->opts.maxPending) return false;
  } while (!impl_->pending.compare_exchange_weak(taken, taken + 1));
  Job job;
  job.poolKey = url->scheme + "://" + url->hostPort();
  job.bytes = requestBytes(req, *url);
  job.url = std::move(*url);
  job.deadline = Steady::now() + impl_->opts.timeout;
  bool first;
  {
    std::lock_guard lock(impl_->mu);
    first = impl_->queue.empty();
    impl_->queue.push_back(std::move(job));
  }
  // Only the request that finds the queue empty wakes the loop: the loop takes the whole
  // queue when it wakes, so the ones behind it ride along without a wake of their own.
  if (first) impl_->poller->wake();
  return true;
}

PostLoop::Stats PostLoop::stats() const {
  return Stats{impl_->pending.load(), impl_->completed.load(), impl_->failed.load(), impl_->connections.load()};
}

void PostLoop::Impl::run() {
  std::vector<platform::ReadinessPoller::Event> events;
  std::deque<Job> taken;
  auto lastRound = Steady::now() - opts.roundEvery;
  for (;;) {
    try {
      // Pacing: what arrives until the next round is due waits in the queue and the sockets.
      if (auto due = lastRound + opts.roundEvery; opts.roundEvery > Duration::zero() && Steady::now() < due)
        std::this_thread::sleep_until(due);
      Duration wait(-1);
      if (auto at = nextDeadline())
        wait = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(*at - Steady::now()));
      if (auto st = poller->wait(events, wait); !st) {
        CV_LOG("[http] post loop: {}", st.error().message());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      lastRound = Steady::now();
      {
        std::lock_guard lock(mu);
        if (stop) break;
        taken.swap(queue);
      }
      for (const auto& ev : events) {
        auto it = links.find(ev.key);
        if (it == links.end()) continue;
        Link& link = *it->second;
        if (!link.job) {
          // A kept connection that speaks or ends is closing: it is not used again.
          if (ev.readable || ev.hangup) close(ev.key);
          continue;
        }
        if (ev.writable || ev.hangup) link.writeReady = true;
        if (ev.readable || ev.hangup) link.readReady = true;
        advance(link);
      }
      while (!taken.empty()) {
        Job job = std::move(taken.front());
        taken.pop_front();
        start(std::move(job));
      }
      auto now = Steady::now();
      std::vector<uint64_t> late;
      for (const auto& [key, link] : links)
        if (link->job && link->job->deadline <= now) late.push_back(key);
      for (uint64_t key : late) {
        Link& link = *links.at(key);
        link.job->repeated = true;  // no second try past the deadline
        broke(link, "no reply within " + goDuration(opts.timeout));
      }
    } catch (const std::exception& e) {
      CV_LOG("[http] post loop: {}", e.what());
    }
  }
  // Whatever is queued or in flight is dropped with the loop.
  failed.fetch_add(pending.exchange(0));
  links.clear();
}

std::optional<Steady::time_point> PostLoop::Impl::nextDeadline() const {
  std::optional<Steady::time_point> first;
  for (const auto& [key, link] : links)
    if (link->job && (!first || link->job->deadline < *first)) first = link->job->deadline;
  return first;
}

void PostLoop::Impl::start(Job job) {
  Link* link = nullptr;
  if (auto it = idle.find(job.poolKey); it != idle.end() && !it->second.empty() && !job.repeated) {
    link = links.at(it->second.back()).get();
    it->second.pop_back();
    link->reused = true;
    link->writeReady = true;
    link->readReady = false;
  } else {
    auto fresh = std::make_unique<Link>();
    fresh->key = nextKey++;
    std::string why;
    if (!connect(*fresh, job, why)) {
      CV_LOG("[http] post to {}: {}", job.url.redacted(), why);
      failed.fetch_add(1);
      pending.fetch_sub(1);
      return;
    }
    link = fresh.get();
    links[fresh->key] = std::move(fresh);
  }
  link->outPos = 0;
  link->in.clear();
  link->reply = std::make_unique<ReplyRelay>(false, kReplyHeaderLimit);
  link->replyStarted = false;
  link->job = std::move(job);
  advance(*link);
}

bool PostLoop::Impl::connect(Link& link, const Job& job, std::string& why) {
  std::string host = job.url.host;
  if (!platform::isIpLiteral(host)) {
    auto known = lookedUp.find(host);
    if (known == lookedUp.end() || known->second.second <= Steady::now()) {
      // A lookup may wait: it is bounded by the request's own deadline and the loop's life.
      auto left = std::chrono::duration_cast<Duration>(job.deadline - Steady::now());
      auto addrs = lookupAddresses(life, host, std::max(left, Duration(std::chrono::milliseconds(1))));
      if (!addrs || addrs->empty()) {
        why = addrs ? "no address for " + host : addrs.error().message();
        return false;
      }
      known = lookedUp.insert_or_assign(host, std::pair{addrs->front(), Steady::now() + kLookupKept}).first;
    }
    host = known->second.first;
  }
  auto sock = openUpstreamSocket(host, job.url.port);
  if (!sock) {
    why = sock.error().message();
    return false;
  }
  link.fd = sock->fd;
  link.poolKey = job.poolKey;
  auto connected = platform::socketConnect(link.fd, sock->address);
  if (!connected) {
    why = "connect: " + connected.error().message();
    return false;
  }
  link.connecting = !*connected;
  link.writeReady = *connected;
  if (job.url.secure()) {
    if (!trust) {
      auto made = TlsTrust::make("", opts.extraRootsPem);
      if (!made) {
        why = made.error().message();
        return false;
      }
      trust = std::move(*made);
    }
    link.tls = Conn::fromSocket(link.fd, job.url.hostPort());
    link.tlsName = job.url.host;
    link.handshaking = true;
  }
  using P = platform::ReadinessPoller;
  if (auto st = poller->add(link.fd, link.key, P::kReadable | P::kHangup | P::kWritable); !st) {
    why = st.error().message();
    return false;
  }
  connections.fetch_add(1);
  return true;
}

void PostLoop::Impl::advance(Link& link) {
  if (link.connecting) {
    if (!link.writeReady) return;
    link.connecting = false;
    if (auto st = platform::socketConnectResult(link.fd); !st) return broke(link, "connect: " + st.error().message());
  }
  if (link.handshaking) {
    if (!link.writeReady && !link.readReady) return;
    auto finished = link.tls->clientTlsNow(*trust, link.tlsName);
    if (!finished) return broke(link, finished.error().message());
    if (!*finished) {
      link.readReady = link.writeReady = false;  // the next edge says when to go on
      return;
    }
    link.handshaking = false;
    link.writeReady = true;
    link.readReady = false;
  }
  const std::string& out = link.job->bytes;
  while (link.outPos < out.size() && link.writeReady) {
    auto r = sendUp(link.fd, link.tls.get(), std::string_view(out).substr(link.outPos));
    if (r.bytes > 0) {
      link.outPos += r.bytes;
      continue;
    }
    if (r.wouldBlock) {
      link.writeReady = false;
      break;
    }
    return broke(link, r.error);
  }
  std::string scratch;  // the reply's bytes as a proxy would pass them on: not needed here
  while (link.readReady) {
    char buf[kReadBytes];
    auto r = receiveUp(link.fd, link.tls.get(), buf, sizeof buf);
    if (r.wouldBlock) {
      link.readReady = false;
      break;
    }
    if (!r.error.empty()) return broke(link, r.error);
    if (r.end) {
      if (auto st = link.reply->end(scratch); !st) return broke(link, st.error().message());
      return done(link, false);
    }
    link.replyStarted = true;
    link.in.append(buf, r.bytes);
    if (auto st = link.reply->feed(link.in, scratch, [] { return true; }); !st)
      return broke(link, st.error().message());
    scratch.clear();
    if (link.reply->done())
      return done(link, link.reply->upstreamKeepAlive() && link.in.empty() && link.outPos == out.size());
  }
}

void PostLoop::Impl::done(Link& link, bool reusable) {
  link.job.reset();
  link.in.clear();
  completed.fetch_add(1);
  pending.fetch_sub(1);
  auto& kept = idle[link.poolKey];
  if (!reusable || kept.size() >= opts.maxIdlePerHost) return close(link.key);
  kept.push_back(link.key);
}

void PostLoop::Impl::broke(Link& link, const std::string& why) {
  Job job = std::move(*link.job);
  link.job.reset();
  bool again = link.reused && !link.replyStarted && !job.repeated;
  close(link.key);
  if (again) {
    // A kept connection the server had closed: the request goes again on a new one.
    job.repeated = true;
    return start(std::move(job));
  }
  CV_LOG("[http] post to {}: {}", job.url.redacted(), why);
  failed.fetch_add(1);
  pending.fetch_sub(1);
}

void PostLoop::Impl::close(uint64_t key) {
  auto it = links.find(key);
  if (it == links.end()) return;
  if (!it->second->job) {
    auto& kept = idle[it->second->poolKey];
    kept.erase(std::remove(kept.begin(), kept.end(), key), kept.end());
  }
  links.erase(it);  // closing the socket ends its registration
}

}  // namespace cv::net
