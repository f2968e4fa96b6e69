#include "net/websocket_session.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <mutex>

#include "base/encoding.hpp"
#include "base/text.hpp"

namespace cv::net {
namespace {

// Longest close() waits to hand the closing frame to the socket.
constexpr Duration kCloseFrameTimeout = std::chrono::seconds(1);
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string sha1(std::string_view data) {
  unsigned char digest[20];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr) != 1) std::abort();
  return std::string(reinterpret_cast<const char*>(digest), len);
}

class SessionWebSocket final : public WebSocket {
 public:
  SessionWebSocket(std::unique_ptr<InterruptibleStream> transport, WsSessionOptions opts)
      : conn_(std::move(transport)),
        opts_(std::move(opts)),
        frames_(*conn_, std::move(opts_.pending), opts_.self == WsSender::kClient ? WsSender::kServer : WsSender::kClient,
                opts_.maxMessageBytes) {}
  ~SessionWebSocket() override { close(); }
  using WebSocket::close;

  Result<WebSocketMessage> read(const Context& ctx) override {
    // A read that its context ends also ends the connection: a frame may be half read.
    CancelHook hook = conn_->interruptOn(ctx);
    WsMessageJoiner joiner;
    for (;;) {
      auto frame = frames_.next(joiner.bytes());
      if (!frame) return readError(frame.error());
      switch (frame->op) {
        case kWsPing:
          if (auto st = sendFrame(kWsPong, frame->payload); !st) return fail(st.error().wrap("websocket: pong"));
          continue;
        case kWsPong:
          if (opts_.onPong) opts_.onPong(frame->payload);
          continue;
        case kWsClose:
          return peerClosed(frame->payload);
        default:
          break;
      }
      auto msg = joiner.add(std::move(*frame));
      if (!msg) return readError(msg.error());
      if (*msg) return std::move(**msg);
    }
  }

  Status write(std::string_view data, bool binary) override {
    if (auto st = sendFrame(binary ? kWsBinary : kWsText, data); !st) return failWrap("websocket: write", st.error());
    return ok();
  }

  Status writeMessages(std::span<const std::string_view> messages, bool binary) override {
    std::string frames;
    size_t total = 0;
    for (auto m : messages) total += m.size() + 14;
    frames.reserve(total);
    for (auto m : messages) appendWsFrame(frames, binary ? kWsBinary : kWsText, m, opts_.self);
    if (auto st = sendEncoded(frames, false); !st) return failWrap("websocket: write", st.error());
    return ok();
  }

  Status ping(std::string_view payload) override {
    if (payload.size() > 125) return fail("websocket: ping payload over 125 bytes");
    if (auto st = sendFrame(kWsPing, payload); !st) return failWrap("websocket: ping", st.error());
    return ok();
  }

  void close(uint16_t code, std::string_view reason) override {
    if (closed_.exchange(true)) return;
    {
      // A writer stuck on a peer that stopped reading must not hold close() up: then the
      // closing frame is skipped, and its own write is bounded as well.
      std::unique_lock lock(writeMu_, std::try_to_lock);
      if (lock.owns_lock() && !closeSent_) {
        closeSent_ = true;
        Context bound = Context().withTimeout(kCloseFrameTimeout);
        CancelHook hook = conn_->interruptOn(bound);
        (void)conn_->write(encodeWsFrame(kWsClose, wsClosePayload(code, reason), opts_.self));
      }
    }
    conn_->close();  // ends a read blocked on another thread
  }

  std::string subprotocol() const override { return opts_.subprotocol; }

 private:
  Status sendFrame(WsOpcode op, std::string_view payload) {
    return sendEncoded(encodeWsFrame(op, payload, opts_.self), op == kWsClose);
  }

  // Writes frames already encoded, under the write timeout.
  Status sendEncoded(std::string_view frames, bool closing) {
    std::lock_guard lock(writeMu_);
    if (closeSent_) return fail("use of closed connection");
    if (closing) closeSent_ = true;
    if (opts_.writeTimeout <= Duration::zero()) return conn_->write(frames);
    // A write cut off halfway leaves the stream unusable, so the deadline ends the connection.
    Context bound = Context().withTimeout(opts_.writeTimeout);
    CancelHook hook = conn_->interruptOn(bound);
    return conn_->write(frames);
  }

  void sendClose(uint16_t code) { (void)sendFrame(kWsClose, wsClosePayload(code)); }

  std::unexpected<Error> readError(const Error& e) {
    if (e.is(errWebSocketProtocol())) return protocolError(e.message());
    return fail(e.wrap("websocket: read"));
  }

  std::unexpected<Error> protocolError(const std::string& what) {
    sendClose(1002);
    conn_->interrupt(Error("websocket: protocol error: " + what));
    return fail("websocket: protocol error: " + what);
  }

  std::unexpected<Error> peerClosed(const std::string& payload) {
    int code = 1005;  // no status given
    std::string reason;
    if (payload.size() >= 2) {
      code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
      reason = payload.substr(2);
    }
    sendClose(code == 1005 ? 1000 : static_cast<uint16_t>(code));
    closed_ = true;
    conn_->interrupt(Error("websocket: connection closed"));
    std::string text = "websocket: close " + std::to_string(code);
    if (!reason.empty()) text += " " + goQuote(reason);
    return fail(text);
  }

  std::unique_ptr<InterruptibleStream> conn_;
  WsSessionOptions opts_;
  WsFrameReader frames_;  // used by the reading thread only
  std::mutex writeMu_;    // guards closeSent_ and the writing of one frame at a time
  bool closeSent_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<WebSocket> makeWebSocketSession(std::unique_ptr<InterruptibleStream> transport, WsSessionOptions opts) {
  return std::make_unique<SessionWebSocket>(std::move(transport), std::move(opts));
}

std::string webSocketAccept(std::string_view key) { return base64Encode(sha1(std::string(key) + std::string(kAcceptGuid))); }

}  // namespace cv::net
