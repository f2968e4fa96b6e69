#pragma once
// Internal to net/: serving the requests of one connection, on whichever thread holds it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/conn.hpp"
#include "net/server.hpp"

namespace cv::net {

// What a connection of a listening server reports to it.
class ConnOwner {
 public:
  virtual ~ConnOwner() = default;
  // False when the server is shutting down: the connection closes instead.
  virtual bool beginRequest(uint64_t conn) = 0;
  virtual void endRequest(uint64_t conn) = 0;
  virtual bool closing() = 0;
  // The context to cancel when the peer hangs up while a handler runs; nullopt when none runs.
  virtual void watchHangup(uint64_t conn, std::optional<Context> handlerCtx) = 0;
};

// One connection of a server, kept across the times no thread holds it.
struct ServedConn {
  uint64_t id = 0;
  std::unique_ptr<Conn> conn;
  Context ctx;  // its end cuts the connection
  CancelHook cut;
  bool tls = false;
  bool handshaken = false;
  bool firstRequest = true;
  // When the last reply went out, and how long the client then took to send its next
  // request (negative: not known yet); they set how long a thread waits for the next one.
  std::optional<std::chrono::steady_clock::time_point> repliedAt;
  Duration clientGap{-1};
  bool lingerOnClose = false;
  // Bytes of the next request(s) the server's event loop read before a thread took over.
  std::string pending;
  std::optional<std::chrono::steady_clock::time_point> headSince;  // when `pending` began
  // The watcher of a forward that gave the request at the front of `pending` back.
  std::shared_ptr<ForwardWatcher> givenBack;
};

// The longest a thread waits for a quick client's next request before parking it.
inline constexpr Duration kMaxKeepAliveLinger = std::chrono::milliseconds(25);

enum class LoopEnd {
  kPark,   // no request is waiting: the owner watches the connection without a thread
  kClose,  // the connection is done
};

// Serves requests until the connection ends, or, under an owner and over a socket, until no
// request follows within the linger (opts.keepAliveLinger, longer for a client that came
// back quickly before: twice its last pause, at most kMaxKeepAliveLinger). Without an owner it waits for the next request
// itself, for up to opts.idleTimeout.
LoopEnd serveRequests(ServedConn& c, const Handler& handler, const ServerOptions& opts, ConnOwner* owner);

// Closes the sending side, then reads and drops what the client still sends for a short
// while: closing with unread bytes would send a reset that can destroy the last reply
// before the client reads it.
void lingerClose(ServedConn& c);

}  // namespace cv::net
