/*
 * Turns an HTTP request into the server end of a WebSocket connection. The handshake fields are
 * checked one after another, and the first that fails is answered with a status and returned as an
 * error with the same reason. When all hold, the 101 reply goes out, the connection is taken over
 * from the response writer and a session that frames as the server gets it.
 */
#include "net/websocket_server.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "net/websocket_session.hpp"

namespace cv::net {
namespace {

// Callers set fields such as Allow before the call, since the reply goes out from here.
std::unexpected<Error> refuse(ResponseWriter& w, int status, std::string_view why) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  (void)w.write(std::string(why) + "\n");
  return fail("websocket: handshake refused: " + std::string(why));
}

// The first of the server's subprotocols that the client offers, or "".
std::string chooseSubprotocol(const Headers& h, const std::vector<std::string>& ours) {
  std::vector<std::string> offered;
  for (const auto& value : h.values("Sec-WebSocket-Protocol"))
    for (const auto& part : split(value, ',')) offered.emplace_back(trimSpace(part));
  // The outer loop runs over the server's list, so its order decides: offered v1, v2 against ours
  // v2, v1 gives v2.
  for (const auto& p : ours)
    if (std::find(offered.begin(), offered.end(), p) != offered.end()) return p;
  return {};
}

}  // namespace

Result<std::unique_ptr<WebSocket>> acceptWebSocket(Request& req, ResponseWriter& w, WebSocketAcceptOptions opts) {
  const Headers& h = req.headers;
  if (req.method != "GET") {
    w.headers().set("Allow", "GET");
    return refuse(w, 405, "a WebSocket handshake is a GET request");
  }
  if (!h.hasToken("Upgrade", "websocket")) {
    w.headers().set("Upgrade", "websocket");
    return refuse(w, 426, "this resource speaks WebSocket only");
  }
  if (!h.hasToken("Connection", "upgrade")) return refuse(w, 400, "Connection does not name Upgrade");
  // Comparing the whole list also refuses a missing or repeated field.
  if (h.values("Sec-WebSocket-Version") != std::vector<std::string>{"13"}) {
    w.headers().set("Sec-WebSocket-Version", "13");
    return refuse(w, 426, "WebSocket version 13 only");
  }
  std::string key(trimSpace(h.get("Sec-WebSocket-Key")));
  auto nonce = base64Decode(key);
  // The decoded bytes serve this length check only; the accept value is computed from the key's
  // text.
  if (h.values("Sec-WebSocket-Key").size() != 1 || !nonce || nonce->size() != 16)
    return refuse(w, 400, "Sec-WebSocket-Key is not 16 bytes in Base64");

  for (const auto& [name, value] : opts.headers.entries()) w.headers().add(name, value);
  w.headers().set("Upgrade", "websocket");
  w.headers().set("Connection", "Upgrade");
  w.headers().set("Sec-WebSocket-Accept", webSocketAccept(key));
  std::string protocol = chooseSubprotocol(h, opts.subprotocols);
  if (!protocol.empty()) w.headers().set("Sec-WebSocket-Protocol", protocol);
  w.writeHeader(101);
  // From here on 101 is sent, so a failure can only be returned, not answered.
  auto stream = w.takeOver();
  if (!stream) return failWrap("websocket: take over the connection", stream.error());
  WsSessionOptions session{.self = WsSender::kServer, .pending = {}, .subprotocol = std::move(protocol),
                           .onPong = std::move(opts.onPong), .maxMessageBytes = opts.maxMessageBytes};
  return makeWebSocketSession(std::move(*stream), std::move(session));
}

}  // namespace cv::net
