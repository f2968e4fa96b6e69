#pragma once
// Loopback stand-ins for the relay's two helpers: the UDP echo and the WebSocket that
// carries WireGuard datagrams. Both run on real sockets; every wait is bounded.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "net/server.hpp"
#include "net/websocket_server.hpp"
#include "net/websocket_session.hpp"
#include "platform/linux/udp_socket_linux.hpp"
#include "testing/serving_thread.hpp"

namespace cv::mesh::testutil {

inline constexpr auto kBound = std::chrono::seconds(10);

// A UDP echo on 127.0.0.1 that can also stay silent or answer with other bytes.
class LoopbackEcho {
 public:
  enum class Mode { kEcho, kSilent, kChangeByte, kShort };

  LoopbackEcho() {
    auto s = net_.bind("127.0.0.1", 0);
    if (!s) throw std::runtime_error(s.error().message());
    sock_ = std::move(*s);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackEcho() {
    ctx_.cancel();
    sock_->close();
    thread_.join();
  }
  int port() const { return sock_->localPort(); }
  void setMode(Mode m) {
    std::lock_guard lock(mu_);
    mode_ = m;
  }
  int received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void run() {
    char buf[2048];
    for (;;) {
      auto got = sock_->receiveFrom(ctx_, buf);
      if (!got) return;
      std::string data(buf, got->bytes);
      Mode mode;
      {
        std::lock_guard lock(mu_);
        ++received_;
        mode = mode_;
      }
      if (mode == Mode::kSilent) continue;
      if (mode == Mode::kChangeByte && !data.empty()) data[data.size() / 2] ^= 0x01;
      if (mode == Mode::kShort && !data.empty()) data.pop_back();
      (void)sock_->sendTo(got->from, data);
    }
  }

  platform::LinuxUdpNetwork net_;
  std::unique_ptr<platform::UdpSocket> sock_;
  Context ctx_;
  std::mutex mu_;  // guards mode_ and received_
  Mode mode_ = Mode::kEcho;
  int received_ = 0;
  std::thread thread_;
};

// A WebSocket server on 127.0.0.1 at any path: it keeps the binary and text messages each
// connection sends, lets the test send on the newest connection, and can instead answer
// with a frame cut off halfway and close.
class RelayWsServer {
 public:
  RelayWsServer() {
    auto server = net::Server::listen("127.0.0.1", 0, {}, [this](net::Request& req, net::ResponseWriter& w) {
      serve(req, w);
    });
    if (!server) throw std::runtime_error(server.error().message());
    serving_.emplace(std::move(*server));
  }
  ~RelayWsServer() {
    closeConnection();
    serving_.reset();  // joins the handlers before the state they use goes
  }

  int port() const { return serving_->port(); }
  // The next connections get a frame header for 100 bytes, 10 of them, and the end.
  void cutMidFrame(bool on) {
    std::lock_guard lock(mu_);
    cutMidFrame_ = on;
  }
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Sends on the newest open connection; false when none opened within kBound or the
  // write failed. (A client sees its handshake done a moment before the server's side has
  // the connection.)
  bool send(const std::string& data, bool binary) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kBound, [&] { return ws_ != nullptr; });
    return ws_ && ws_->write(data, binary);
  }
  // Ends the newest connection abruptly.
  void closeConnection() {
    std::lock_guard lock(mu_);
    if (ws_) ws_->close(1001, "going away");
  }
  // Waits for the n-th message (1-based) received over all connections; none after kBound.
  std::optional<net::WebSocketMessage> message(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kBound, [&] { return messages_.size() >= n; })) return std::nullopt;
    return messages_[n - 1];
  }
  size_t messageCount() {
    std::lock_guard lock(mu_);
    return messages_.size();
  }

 private:
  void serve(net::Request& req, net::ResponseWriter& w) {
    bool cut;
    {
      std::lock_guard lock(mu_);
      ++connections_;
      cut = cutMidFrame_;
    }
    if (cut) return serveCut(req, w);
    auto ws = net::acceptWebSocket(req, w);
    if (!ws) return;
    {
      std::lock_guard lock(mu_);
      ws_ = ws->get();
    }
    cv_.notify_all();
    for (;;) {
      auto msg = (*ws)->read(req.ctx);
      if (!msg) break;
      std::lock_guard lock(mu_);
      messages_.push_back(std::move(*msg));
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    if (ws_ == ws->get()) ws_ = nullptr;
  }

  void serveCut(net::Request& req, net::ResponseWriter& w) {
    w.headers().set("Upgrade", "websocket");
    w.headers().set("Connection", "Upgrade");
    w.headers().set("Sec-WebSocket-Accept", net::webSocketAccept(req.headers.get("Sec-WebSocket-Key")));
    w.writeHeader(101);
    auto stream = w.takeOver();
    if (!stream) return;
    (void)(*stream)->write(std::string("\x82\x64", 2) + std::string(10, 'x'));
    (*stream)->close();
  }

  std::optional<testing::ServingThread> serving_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool cutMidFrame_ = false;
  int connections_ = 0;
  net::WebSocket* ws_ = nullptr;
  std::deque<net::WebSocketMessage> messages_;
};

}  // namespace cv::mesh::testutil
