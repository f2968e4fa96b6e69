// The reverse tunnel's costs, each beside a reference measured in the same run:
//  - one stream, N MiB each way, through yamux alone over loopback TCP, against raw TCP;
//  - the same through the whole tunnel (WebSocket, yamux, the device's HTTP forward to a
//    loopback target), against raw TCP;
//  - 100 concurrent small requests through the tunnel: req/s, p50 and p99;
//  - the first byte of a streamed reply through the tunnel;
//  - hashicorp/yamux doing the first transfer (the Go peer), when Go is present.
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/dial.hpp"
#include "net/server.hpp"
#include "net/websocket_server.hpp"
#include "platform/linux/process_linux.hpp"
#include "ai/tunnel/hub.hpp"
#include "ai/tunnel/serve.hpp"
#include "ai/tunnel/ws_conn.hpp"
#include "yamux/session.hpp"

namespace cv {
namespace {

using Clock = std::chrono::steady_clock;
// Shared write and buffer size of sendBytes(), drainBytes() and the target, so the paths are
// compared with equal calls.
constexpr size_t kChunk = 256 * 1024;

// The caller's stream, used without taking it: closing it closes the stream.
class BorrowedStream final : public net::ByteStream {
 public:
  explicit BorrowedStream(net::ByteStream& s) : s_(s) {}
  Result<size_t> read(char* buf, size_t cap) override { return s_.read(buf, cap); }
  Status write(std::string_view data) override { return s_.write(data); }
  void close() override { s_.close(); }

 private:
  net::ByteStream& s_;
};

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Writes in kChunk pieces with a shorter last one: 600 KiB goes out as 256, 256 and 88 KiB. A
// total of 0 writes nothing and succeeds.
bool sendBytes(net::ByteStream& s, uint64_t total) {
  std::string chunk(kChunk, 'x');
  for (uint64_t sent = 0; sent < total; sent += kChunk)
    if (!s.write(std::string_view(chunk).substr(0, std::min<uint64_t>(kChunk, total - sent)))) return false;
  return true;
}

// Asks for no more than is still due, so bytes after `total` stay in the stream for the next
// reader. An error or an early end of stream gives false.
bool drainBytes(net::Reader& r, uint64_t total) {
  std::string buf(kChunk, '\0');
  while (total > 0) {
    auto n = r.read(buf.data(), std::min<uint64_t>(buf.size(), total));
    if (!n || *n == 0) return false;
    total -= *n;
  }
  return true;
}

// A loopback TCP pair: the server end runs `serverSide` on the taken-over connection.
struct TcpPair {
  std::unique_ptr<net::Server> server;
  std::thread serving;
  std::unique_ptr<net::Conn> client;
  // Returns once the reply head has been read, so the caller can start its own bytes at once.
  // serverSide runs inside the request handler, on another thread than the caller.
  explicit TcpPair(std::function<void(net::InterruptibleStream&)> serverSide) {
    auto s = net::Server::listen("127.0.0.1", 0, {}, [serverSide](net::Request&, net::ResponseWriter& w) {
      auto conn = w.takeOver();
      if (conn) serverSide(**conn);
    });
    if (!s) throw std::runtime_error(s.error().message());
    server = std::move(*s);
    serving = std::thread([this] { (void)server->serve(); });
    auto c = net::dial(Context(), "127.0.0.1", server->port(), {});
    if (!c) throw std::runtime_error(c.error().message());
    client = std::move(*c);
    (void)client->write("GET / HTTP/1.1\r\nHost: bench\r\n\r\n");
    std::string head;
    char ch;
    // Read one byte at a time so nothing after the blank line is consumed: what follows already
    // belongs to serverSide's protocol.
    while (!head.ends_with("\r\n\r\n")) {
      auto n = client->read(&ch, 1);
      if (!n || *n == 0) throw std::runtime_error("no upgrade");
      head += ch;
    }
  }
  ~TcpPair() {
    // The client goes first, which ends the connection serverSide may still be reading; the server
    // must be closed before the join, since the thread sits in serve().
    client->close();
    server->close();
    serving.join();
  }
};

// MB/s of `total` bytes one way, then back.
double rawTcp(uint64_t total) {
  // The server sends nothing until it has drained the whole upload, so the two directions run one
  // after the other.
  TcpPair pair([total](net::InterruptibleStream& s) {
    if (drainBytes(s, total)) (void)sendBytes(s, total);
  });
  auto start = Clock::now();
  if (!sendBytes(*pair.client, total) || !drainBytes(*pair.client, total)) return 0;
  // Both directions count, in units of 10^6 bytes: 256 MiB each way is 536.9 MB, so a run of 2 s
  // gives about 268 MB/s.
  return 2.0 * total / seconds(start) / 1e6;
}

// Same exchange as rawTcp(), with a yamux session on each end of the pair; 0 means the open or the
// transfer failed.
double yamuxOverTcp(uint64_t total) {
  TcpPair pair([total](net::InterruptibleStream& s) {
    auto session = yamux::Session::server(std::make_unique<BorrowedStream>(s));
    auto stream = session->accept(Context());
    if (stream && drainBytes(**stream, total)) (void)sendBytes(**stream, total);
    if (stream) {
      // Returning here would destroy the stream and the session while the client may still be
      // reading the reply.
      char b;
      (void)(*stream)->read(&b, 1);  // until the client is done
    }
  });
  // Declared after pair, so the session is destroyed before the connection it borrows.
  auto session = yamux::Session::client(std::make_unique<BorrowedStream>(*pair.client));
  auto stream = session->open(Context());
  if (!stream) return 0;
  // Started after the stream is open, and read before it is closed, so setup and teardown stay out
  // of the rate.
  auto start = Clock::now();
  if (!sendBytes(**stream, total) || !drainBytes(**stream, total)) return 0;
  double rate = 2.0 * total / seconds(start) / 1e6;
  (*stream)->close();
  return rate;
}

// Reads `left` bytes of 'x' without holding them: a streamed request body.
class Generated final : public net::Reader {
 public:
  explicit Generated(uint64_t n) : left_(n) {}
  // Returns 0 once left_ is used up, which marks the end of the body. With 10 bytes left and a cap
  // of 8, it gives 8, then 2, then 0.
  Result<size_t> read(char* buf, size_t cap) override {
    size_t n = static_cast<size_t>(std::min<uint64_t>(cap, left_));
    std::memset(buf, 'x', n);
    left_ -= n;
    return n;
  }

 private:
  uint64_t left_;
};

// The local target behind the tunnel.
std::unique_ptr<net::Server> target() {
  auto s = net::Server::listen("127.0.0.1", 0, {}, [](net::Request& req, net::ResponseWriter& w) {
    if (req.path == "/up") {
      std::string buf(kChunk, '\0');
      while (true) {
        auto n = req.body->read(buf.data(), buf.size());
        if (!n || *n == 0) break;
      }
      (void)w.write("ok");
    } else if (req.path == "/down") {
      uint64_t total = std::stoull(req.query("n"));
      w.headers().set("Content-Length", std::to_string(total));
      std::string chunk(kChunk, 'y');
      for (uint64_t sent = 0; sent < total; sent += kChunk)
        if (!w.write(std::string_view(chunk).substr(0, std::min<uint64_t>(kChunk, total - sent)))) return;
    } else if (req.path == "/events") {
      // The flush after this event is what firstByte() relies on: without it the data could sit in
      // a buffer until the handler returns.
      w.headers().set("Content-Type", "text/event-stream");
      (void)w.write("data: first\n\n");
      (void)w.flush();
    } else {
      (void)w.write(std::string(100, 's'));
    }
  });
  if (!s) throw std::runtime_error(s.error().message());
  return std::move(*s);
}

// The whole tunnel on loopback: the control side (WebSocket server, yamux server, round
// tripper) and the device (dialWS, serve) forwarding to `targetUrl`.
struct WholeTunnel {
  std::unique_ptr<net::Server> control;
  std::thread controlServing;
  std::shared_ptr<tunnel::SessionRoundTripper> tripper;
  // Guards the hand-over of tripper from the handler to the constructor. Later callers read
  // tripper without it, which holds because the device dials once and tripper is not set again.
  std::mutex mu;
  std::condition_variable ready;
  Context stop;
  std::thread device;

  explicit WholeTunnel(const std::string& targetUrl) {
    auto s = net::Server::listen("127.0.0.1", 0, {}, [this](net::Request& req, net::ResponseWriter& w) {
      auto ws = net::acceptWebSocket(req, w);
      if (!ws) return;
      std::shared_ptr<yamux::Session> session =
          yamux::Session::server(std::make_unique<tunnel::WsConn>(std::move(*ws)));
      {
        std::lock_guard lock(mu);
        tripper = std::make_shared<tunnel::SessionRoundTripper>(session);
        ready.notify_all();
      }
      // Returning would end the request while the tripper still uses its session, so the handler
      // stays here until the destructor cancels stop.
      stop.wait();
      session->close();
    });
    if (!s) throw std::runtime_error(s.error().message());
    control = std::move(*s);
    controlServing = std::thread([this] { (void)control->serve(); });
    std::string url = "ws://127.0.0.1:" + std::to_string(control->port()) + "/t";
    device = std::thread([this, url, targetUrl] {
      auto conn = tunnel::dialWS(stop, url, {});
      if (!conn) return;
      // Ignores the request, so each one is forwarded to targetUrl whatever host its URL names.
      Resolver resolve = [targetUrl](net::Request&) -> Result<tunnel::Target> {
        tunnel::Target t;
        t.baseUrl = targetUrl;
        return t;
      };
      (void)tunnel::serve(stop, std::move(*conn), resolve);
    });
    std::unique_lock lock(mu);
    // The predicate also covers a tripper set before the wait begins, when the notification has
    // already passed.
    ready.wait_for(lock, std::chrono::seconds(10), [&] { return tripper != nullptr; });
    if (!tripper) throw std::runtime_error("the tunnel did not come up");
  }
  ~WholeTunnel() {
    // Cancel must come first: the device thread and the handler both wait on stop, and the joins
    // below would hang without it.
    stop.cancel();
    device.join();
    control->close();
    controlServing.join();
  }
  using Resolver = tunnel::Resolver;
};

// Uploads, then downloads, as two requests in turn. Unlike in yamuxOverTcp(), the time includes
// request and reply heads, with the session already up.
double throughTunnel(WholeTunnel& t, uint64_t total) {
  auto start = Clock::now();
  Generated up(total);
  net::ClientRequest post;
  post.method = "POST";
  post.url = "http://device/up";
  post.bodyReader = &up;
  post.bodyLength = static_cast<int64_t>(total);
  auto r1 = t.tripper->roundTrip(Context(), std::move(post));
  if (!r1 || !(*r1)->readAll()) return 0;
  net::ClientRequest get;
  get.url = "http://device/down?n=" + std::to_string(total);
  auto r2 = t.tripper->roundTrip(Context(), std::move(get));
  if (!r2 || !drainBytes((*r2)->body(), total)) return 0;
  return 2.0 * total / seconds(start) / 1e6;
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};
// Takes a copy because it sorts. The index is a plain rank: 5000 values give elements 2500 and
// 4950, a single value serves for both, and none gives zeros.
Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

void concurrentSmall(WholeTunnel& t) {
  constexpr int kCallers = 100, kEach = 50;
  std::mutex mu;
  std::vector<double> latencies;
  std::atomic<int> failed{0};
  auto start = Clock::now();
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      // Collected per thread and merged once at the end, so callers do not contend for mu between
      // requests.
      std::vector<double> mine;
      for (int i = 0; i < kEach; ++i) {
        auto t0 = Clock::now();
        net::ClientRequest req;
        req.url = "http://device/small";
        auto r = t.tripper->roundTrip(Context(), std::move(req));
        if (!r || !(*r)->readAll()) {
          // A failed request leaves no latency, so req/s and the percentiles cover successes only.
          ++failed;
          continue;
        }
        mine.push_back(seconds(t0) * 1e3);
      }
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& c : callers) c.join();
  double elapsed = seconds(start);
  auto p = percentiles(latencies);
  fmt::print("100 concurrent small requests: {:.0f} req/s, p50 {:.2f} ms, p99 {:.2f} ms ({} failed)\n",
             latencies.size() / elapsed, p.p50, p.p99, failed.load());
}

void firstByte(WholeTunnel& t, const std::string& targetUrl) {
  net::Client direct;
  std::vector<double> viaTunnel, straight;
  for (int i = 0; i < 100; ++i) {
    for (bool tunnelled : {true, false}) {
      net::ClientRequest req;
      req.url = tunnelled ? "http://device/events" : targetUrl + "/events";
      auto t0 = Clock::now();
      auto r = tunnelled ? t.tripper->roundTrip(Context(), std::move(req)) : direct.send(Context(), std::move(req));
      if (!r) continue;
      // One byte is enough to stop the clock; the rest of the reply is read after the sample is
      // stored.
      char b;
      if (!(*r)->read(&b, 1)) continue;
      (tunnelled ? viaTunnel : straight).push_back(seconds(t0) * 1e3);
      (void)(*r)->readAll();
    }
  }
  auto a = percentiles(viaTunnel), d = percentiles(straight);
  fmt::print("first byte of a streamed reply: tunnel p50 {:.3f} ms p99 {:.3f} ms; direct p50 {:.3f} ms p99 {:.3f} ms\n",
             a.p50, a.p99, d.p50, d.p99);
}

void goPeer(int mib) {
  if (std::string(CV_YAMUX_PEER).empty()) {
    fmt::print("hashicorp/yamux: skipped (go is not installed)\n");
    return;
  }
  platform::LinuxProcessRunner runner;
  auto ran = runner.run(Context().withTimeout(std::chrono::minutes(5)),
                        {.argv = {CV_YAMUX_PEER, "bench", std::to_string(mib)}});
  if (!ran || !ran->success()) {
    // Two kinds of failure share this line: a process that ran and failed shows its output, one
    // that could not be run shows the error.
    fmt::print("hashicorp/yamux: failed {}\n", ran ? ran->output : ran.error().message());
    return;
  }
  fmt::print("hashicorp/yamux (Go peer, same transfer): {}", ran->output);
}

}  // namespace
}  // namespace cv

int main(int argc, char** argv) {
  using namespace cv;
  int mib = argc > 1 ? std::atoi(argv[1]) : 256;
  // Widened before the shift, which would overflow a 32-bit int from 2048 MiB on; 256 gives
  // 268435456 bytes.
  uint64_t total = uint64_t(mib) << 20;
  try {
    double raw = rawTcp(total);
    double mux = yamuxOverTcp(total);
    fmt::print("one stream, {} MiB each way: raw TCP {:.0f} MB/s, yamux {:.0f} MB/s, ratio {:.2f} (goal 0.80)\n", mib,
               raw, mux, mux / raw);
    auto tgt = target();
    std::thread serving([&] { (void)tgt->serve(); });
    std::string targetUrl = "http://127.0.0.1:" + std::to_string(tgt->port());
    {
      // Scoped so the tunnel is torn down before the target it forwards to is closed.
      WholeTunnel t(targetUrl);
      double whole = throughTunnel(t, total);
      fmt::print("whole tunnel (WebSocket + yamux + HTTP forward), {} MiB each way: {:.0f} MB/s, ratio to raw TCP {:.2f}\n",
                 mib, whole, whole / raw);
      concurrentSmall(t);
      firstByte(t, targetUrl);
    }
    tgt->close();
    serving.join();
    goPeer(mib);
  } catch (const std::exception& e) {
    fmt::print(stderr, "tunnel_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
