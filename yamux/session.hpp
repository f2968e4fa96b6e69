#pragma once
// A yamux session over one byte stream (a TCP connection, a WebSocket): many streams in
// both directions, flow control per stream, keep-alive pings. The client opens odd stream
// ids, the server even ones; either side may open and accept.
#include <memory>

#include "base/context.hpp"
#include "net/http.hpp"
#include "yamux/config.hpp"
#include "yamux/errors.hpp"
#include "yamux/stream.hpp"

namespace cv::yamux {

namespace detail {
class SessionCore;
}

class Session {
 public:
  // Takes the connection and starts the session's threads at once.
  static std::unique_ptr<Session> client(std::unique_ptr<net::ByteStream> conn, Config cfg = {});
  static std::unique_ptr<Session> server(std::unique_ptr<net::ByteStream> conn, Config cfg = {});
  ~Session();  // closes and joins the threads; streams still held fail from then on
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream; waits (bounded by `ctx`) while acceptBacklog opens wait for their ACK.
  Result<std::unique_ptr<Stream>> open(const Context& ctx);
  // The next stream the peer opened.
  Result<std::unique_ptr<Stream>> accept(const Context& ctx);
  // Tells the peer we accept no more streams; ours keep working.
  Status goAway();
  // Round trip of one ping, bounded by `ctx` and the connection write timeout.
  Result<Duration> ping(const Context& ctx);
  // Ends every stream and the connection.
  void close();
  bool isClosed() const;
  // Why the session ended ("yamux: session shutdown" after close()).
  Error closeError() const;
  // Ends with the session.
  const Context& done() const;
  size_t numStreams() const;

 private:
  explicit Session(std::shared_ptr<detail::SessionCore> core);
  std::shared_ptr<detail::SessionCore> core_;
};

}  // namespace cv::yamux
