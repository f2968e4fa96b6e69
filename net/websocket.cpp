#include "net/websocket.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "net/crypto.hpp"
#include "net/dial.hpp"
#include "net/url.hpp"
#include "net/websocket_frame.hpp"

namespace cv::net {
namespace {

// Largest handshake reply header accepted.
constexpr size_t kMaxHandshakeBytes = 64 * 1024;
// Longest close() waits to hand the closing frame to the socket.
constexpr Duration kCloseFrameTimeout = std::chrono::seconds(1);
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";


std::string sha1(std::string_view data) {
  unsigned char digest[20];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha1(), nullptr) != 1) std::abort();
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string expectedAccept(const std::string& key) { return base64Encode(sha1(key + std::string(kAcceptGuid))); }

// A client frame: always masked, as the protocol requires of clients.
std::string encodeFrame(WsOpcode op, std::string_view payload) {
  std::string frame;
  frame += static_cast<char>(0x80 | op);
  uint64_t len = payload.size();
  if (len < 126) {
    frame += static_cast<char>(0x80 | len);
  } else if (len <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(len >> 8);
    frame += static_cast<char>(len & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((len >> shift) & 0xff);
  }
  std::string mask = randomBytes(4);
  frame += mask;
  size_t start = frame.size();
  frame += payload;
  for (size_t i = 0; i < payload.size(); ++i) frame[start + i] ^= mask[i % 4];
  return frame;
}

std::string closePayload(uint16_t code) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

class ClientWebSocket final : public WebSocket {
 public:
  ClientWebSocket(std::unique_ptr<Conn> conn, std::string pending)
      : conn_(std::move(conn)), frames_(*conn_, std::move(pending)) {}
  ~ClientWebSocket() override { close(); }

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

  void close() override {
    if (closed_.exchange(true)) return;
    {
      // A writer stuck on a peer that stopped reading must not hold close() up: then the
      // closing frame is skipped, and its own write is bounded as well.
      std::unique_lock lock(writeMu_, std::try_to_lock);
      if (lock.owns_lock() && !closeSent_) {
        closeSent_ = true;
        Context bound = Context().withTimeout(kCloseFrameTimeout);
        CancelHook hook = conn_->interruptOn(bound);
        (void)conn_->write(encodeFrame(kWsClose, closePayload(1000)));
      }
    }
    conn_->close();  // ends a read blocked on another thread
  }

 private:
  Status sendFrame(WsOpcode op, std::string_view payload) {
    std::string frame = encodeFrame(op, payload);
    std::lock_guard lock(writeMu_);
    if (closeSent_) return fail("use of closed connection");
    if (op == kWsClose) closeSent_ = true;
    return conn_->write(frame);
  }

  void sendClose(uint16_t code) { (void)sendFrame(kWsClose, closePayload(code)); }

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

  std::unique_ptr<Conn> conn_;
  WsFrameReader frames_;  // used by the reading thread only
  std::mutex writeMu_;  // one frame at a time, whichever thread writes
  bool closeSent_ = false;
  std::atomic<bool> closed_{false};
};

struct HandshakeReply {
  int status = 0;
  Headers headers;
  std::string rest;  // frames that arrived with the header
};

Result<HandshakeReply> readHandshakeReply(Conn& conn) {
  std::string data;
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHandshakeBytes) return fail("handshake reply too large");
    char chunk[4096];
    auto n = conn.read(chunk, sizeof chunk);
    if (!n) return fail(n.error());
    if (*n == 0) return fail("unexpected EOF");
    data.append(chunk, *n);
  }
  HandshakeReply reply;
  reply.rest = data.substr(end + 4);
  auto lines = split(std::string_view(data).substr(0, end), '\n');
  auto statusLine = split(std::string(trimSpace(lines[0])), ' ');
  if (statusLine.size() < 2 || !startsWith(statusLine[0], "HTTP/1."))
    return fail("malformed handshake reply " + goQuote(lines[0]));
  reply.status = std::atoi(statusLine[1].c_str());
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    reply.headers.add(trimSpace(std::string_view(lines[i]).substr(0, colon)),
                      trimSpace(std::string_view(lines[i]).substr(colon + 1)));
  }
  return reply;
}

bool headerHasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& value : h.values(name))
    for (const auto& part : split(value, ','))
      if (equalFold(trimSpace(part), token)) return true;
  return false;
}

// Fields the handshake sets itself; caller headers of these names are ignored.
bool reservedHandshakeHeader(std::string_view name) {
  for (std::string_view r : {"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                             "Sec-WebSocket-Extensions", "Content-Length", "Transfer-Encoding"})
    if (equalFold(name, r)) return true;
  return false;
}

Result<std::unique_ptr<WebSocket>> handshake(const Context& ctx, const Url& url, const WebSocketOptions& opts) {
  DialOptions d;
  d.dialTimeout = opts.handshakeTimeout;
  d.tlsHandshakeTimeout = opts.handshakeTimeout;
  if (url.secure()) {
    auto trust = TlsTrust::make(opts.pinnedSha256, opts.extraRootsPem);
    if (!trust) return fail(trust.error());
    d.tls = *trust;
  }
  auto conn = dial(ctx, url.host, url.port, d);
  if (!conn) return fail(conn.error());
  CancelHook hook = (*conn)->interruptOn(ctx);

  std::string key = base64Encode(randomBytes(16));
  std::string req = "GET " + url.requestTarget() + " HTTP/1.1\r\nHost: " + url.hostHeader() +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : opts.headers.entries()) {
    if (reservedHandshakeHeader(name)) continue;
    if (hasControlChars(name) || hasControlChars(value)) return fail("invalid header field " + goQuote(name));
    req += name + ": " + value + "\r\n";
  }
  req += "\r\n";
  if (auto st = (*conn)->write(req); !st) return fail(st.error());

  auto reply = readHandshakeReply(**conn);
  if (!reply) return fail(reply.error());
  if (reply->status != 101) return fail("bad handshake (status " + std::to_string(reply->status) + ")");
  if (!headerHasToken(reply->headers, "Upgrade", "websocket") ||
      !headerHasToken(reply->headers, "Connection", "upgrade"))
    return fail("bad handshake (no upgrade to websocket)");
  if (reply->headers.get("Sec-WebSocket-Accept") != expectedAccept(key))
    return fail("bad handshake (wrong Sec-WebSocket-Accept)");
  hook.reset();
  return std::unique_ptr<WebSocket>(std::make_unique<ClientWebSocket>(std::move(*conn), std::move(reply->rest)));
}

}  // namespace

Result<std::unique_ptr<WebSocket>> WebSocket::dial(const Context& ctx, const std::string& url,
                                                   WebSocketOptions opts) {
  auto parsed = Url::parse(url);
  if (!parsed) return fail(parsed.error());
  std::string prefix = "websocket: dial " + goQuote(url);
  if (parsed->scheme != "ws" && parsed->scheme != "wss")
    return fail(Error("unsupported scheme " + goQuote(parsed->scheme)).wrap(prefix));
  // The time-out covers connecting, TLS and the upgrade exchange.
  Context hctx = ctx.withTimeout(opts.handshakeTimeout);
  auto ws = handshake(hctx, *parsed, opts);
  if (!ws) {
    if (hctx.done() && !ctx.done()) return fail(Error("handshake timeout").wrap(prefix));
    return failWrap(prefix, ws.error());
  }
  return ws;
}

}  // namespace cv::net
