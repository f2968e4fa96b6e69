/*
 * Opens the client side of a WebSocket: it connects, sends an HTTP/1.1 upgrade request, checks the
 * reply and hands the connection to a session that does the framing. WebSocket::dial checks the
 * URL and sets the time limit, and handshake carries out the exchange under it. Bytes read beyond
 * the reply header go to the session as pending input, so frames sent right behind the header are
 * not lost.
 */
#include "net/websocket.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "net/crypto.hpp"
#include "net/dial.hpp"
#include "net/url.hpp"
#include "net/websocket_frame.hpp"
#include "net/websocket_session.hpp"

namespace cv::net {
namespace {

// Largest handshake reply header accepted.
constexpr size_t kMaxHandshakeBytes = 64 * 1024;

// The client's connection as a session's transport.
class ConnTransport final : public InterruptibleStream {
 public:
  explicit ConnTransport(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
  Result<size_t> read(char* buf, size_t cap) override { return conn_->read(buf, cap); }
  Status write(std::string_view data) override { return conn_->write(data); }
  void close() override { conn_->close(); }
  std::string remoteAddress() const override { return conn_->remoteAddress(); }
  void interrupt(const Error& why) override { conn_->interrupt(why); }
  CancelHook interruptOn(const Context& ctx) override { return conn_->interruptOn(ctx); }

 private:
  // Sole owner of the connection, which therefore lives as long as the session keeps this
  // transport.
  std::unique_ptr<Conn> conn_;
};

struct HandshakeReply {
  int status = 0;
  Headers headers;
  std::string rest;  // frames that arrived with the header
};

// Reads up to the blank line that ends the header, then parses what came before it and keeps what
// came after it in `rest`.
Result<HandshakeReply> readHandshakeReply(Conn& conn) {
  std::string data;
  size_t end;
  // Searches all the data again after each read, so a blank line split between two chunks is still
  // found.
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    // Bounds the memory a server can take up by never ending its header.
    if (data.size() > kMaxHandshakeBytes) return fail("handshake reply too large");
    char chunk[4096];
    auto n = conn.read(chunk, sizeof chunk);
    if (!n) return fail(n.error());
    if (*n == 0) return fail("unexpected EOF");
    data.append(chunk, *n);
  }
  HandshakeReply reply;
  reply.rest = data.substr(end + 4);
  // Splitting at the line feed leaves a carriage return at the end of each line; the trimming
  // below removes it.
  auto lines = split(std::string_view(data).substr(0, end), '\n');
  auto statusLine = split(std::string(trimSpace(lines[0])), ' ');
  if (statusLine.size() < 2 || !startsWith(statusLine[0], "HTTP/1."))
    return fail("malformed handshake reply " + goQuote(lines[0]));
  // A status that is not a number becomes 0, which the caller refuses like any other status but
  // 101.
  reply.status = std::atoi(statusLine[1].c_str());
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    reply.headers.add(trimSpace(std::string_view(lines[i]).substr(0, colon)),
                      trimSpace(std::string_view(lines[i]).substr(colon + 1)));
  }
  return reply;
}

// Fields the handshake sets itself; caller headers of these names are ignored.
bool reservedHandshakeHeader(std::string_view name) {
  // A second copy of these would contradict what handshake writes: with a caller's own
  // Sec-WebSocket-Key, for example, the accept value could not be checked. Extensions are barred
  // because WsFrameReader refuses frames with reserved bits set, which extensions use.
  for (std::string_view r : {"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                             "Sec-WebSocket-Protocol",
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
  // Lets the end of `ctx` break off a blocked read or write. Declared after `conn`, so an early
  // return destroys the hook before the connection it refers to.
  CancelHook hook = (*conn)->interruptOn(ctx);

  std::string key = base64Encode(randomBytes(16));
  std::string req = "GET " + url.requestTarget() + " HTTP/1.1\r\nHost: " + url.hostHeader() +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  if (!opts.subprotocols.empty()) req += "Sec-WebSocket-Protocol: " + join(opts.subprotocols, ", ") + "\r\n";
  for (const auto& [name, value] : opts.headers.entries()) {
    if (reservedHandshakeHeader(name)) continue;
    // A line break in a name or value would end the field and start another one.
    if (hasControlChars(name) || hasControlChars(value)) return fail("invalid header field " + goQuote(name));
    req += name + ": " + value + "\r\n";
  }
  req += "\r\n";
  if (auto st = (*conn)->write(req); !st) return fail(st.error());

  auto reply = readHandshakeReply(**conn);
  if (!reply) return fail(reply.error());
  if (reply->status != 101) {
    // Runs before the error is returned, so the caller knows the status by the time dial() fails.
    if (opts.onRefused) opts.onRefused(reply->status);
    return fail("bad handshake (status " + std::to_string(reply->status) + ")");
  }
  if (!reply->headers.hasToken("Upgrade", "websocket") || !reply->headers.hasToken("Connection", "upgrade"))
    return fail("bad handshake (no upgrade to websocket)");
  // The expected value is derived from this request's random key, so a reply that was not made for
  // this request does not match.
  if (reply->headers.get("Sec-WebSocket-Accept") != webSocketAccept(key))
    return fail("bad handshake (wrong Sec-WebSocket-Accept)");
  std::string protocol = reply->headers.get("Sec-WebSocket-Protocol");
  // If subprotocols were offered, the server may pick none, but a name it sends must equal one of
  // them exactly.
  if (!protocol.empty() && !opts.subprotocols.empty() &&
      std::find(opts.subprotocols.begin(), opts.subprotocols.end(), protocol) == opts.subprotocols.end())
    return fail("bad handshake (subprotocol " + goQuote(protocol) + " not offered)");
  // The hook is tied to the handshake's time limit. Left in place, it would interrupt the open
  // session once that limit passed, so it goes before the connection is moved out.
  hook.reset();
  WsSessionOptions session{.self = WsSender::kClient, .pending = std::move(reply->rest),
                           .subprotocol = std::move(protocol), .onPong = opts.onPong,
                           .maxMessageBytes = opts.maxMessageBytes, .writeTimeout = opts.writeTimeout};
  return makeWebSocketSession(std::make_unique<ConnTransport>(std::move(*conn)), std::move(session));
}

}  // namespace

Result<std::unique_ptr<WebSocket>> WebSocket::dial(const Context& ctx, const std::string& url,
                                                   WebSocketOptions opts) {
  auto parsed = Url::parse(url);
  if (!parsed) return fail(parsed.error());
  std::string prefix = "websocket: dial " + goQuote(url);
  // Url::parse also accepts http and https, which are no use here.
  if (parsed->scheme != "ws" && parsed->scheme != "wss")
    return fail(Error("unsupported scheme " + goQuote(parsed->scheme)).wrap(prefix));
  // The time-out covers connecting, TLS and the upgrade exchange.
  Context hctx = ctx.withTimeout(opts.handshakeTimeout);
  auto ws = handshake(hctx, *parsed, opts);
  if (!ws) {
    // Tells the two contexts apart: if only the inner one has ended, the time limit was the
    // reason. If the caller's own context ended, the underlying error is passed on with the
    // prefix.
    if (hctx.done() && !ctx.done()) return fail(Error("handshake timeout").wrap(prefix));
    return failWrap(prefix, ws.error());
  }
  return ws;
}

}  // namespace cv::net
