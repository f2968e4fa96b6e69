#pragma once
// One yamux stream: a byte stream of its own inside a session, so HTTP (net::Client with a
// dialer, net::serveStream) runs over it like over a connection.
#include <cstdint>
#include <memory>

#include "base/context.hpp"
#include "net/http.hpp"

namespace cv::yamux {

namespace detail {
class SessionCore;
struct StreamState;
}  // namespace detail

class Stream final : public net::ByteStream {
 public:
  Stream(std::shared_ptr<detail::SessionCore> session, std::shared_ptr<detail::StreamState> state);
  ~Stream() override;  // closes
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t id() const;
  // Blocks for bytes; 0 once the peer finished its side and everything was read. Fails
  // after a reset, the session's end, or close().
  Result<size_t> read(char* buf, size_t cap) override;
  // Blocks while the peer's window is used up.
  Status write(std::string_view data) override;
  // Both ways: our FIN (a reset when the peer's bytes lie unread and we had not finished
  // writing), buffered bytes dropped;
  // a blocked read or write returns with an error. Safe from any thread, more than once.
  void close() override;
  // Our FIN only: the peer still sends and we still read.
  void closeWrite();
  // Ends the stream at once on both sides (RST).
  void reset();
  // Ends once the stream carries nothing more: reset by either side, both sides finished,
  // or the session ended.
  Context done() const;
  // Ends once the peer sends nothing more: its FIN, a reset, or the session's end.
  Context peerDone() const;
  std::string remoteAddress() const override;

 private:
  std::shared_ptr<detail::SessionCore> session_;
  std::shared_ptr<detail::StreamState> state_;
};

}  // namespace cv::yamux
