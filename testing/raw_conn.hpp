#pragma once
// A plain TCP client for tests that must see exactly what goes over the wire: partial
// requests, silence, pipelining, and when the peer closes or resets. Every read is bounded.
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace cv::testing {

class RawConn {
 public:
  // Connects to 127.0.0.1:port; check connected().
  explicit RawConn(int port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view data);
  // Reads until `needle` is among the bytes received (kept in received()), the peer
  // closes or the time-out passes; true when the needle was seen.
  bool readUntil(std::string_view needle, Duration timeout = std::chrono::seconds(10));
  // Reads until the peer closes (true) or the time-out passes (false).
  bool readUntilClosed(Duration timeout = std::chrono::seconds(10));
  // True once a read saw the end of the stream or a reset.
  bool closed() const { return closed_; }
  bool wasReset() const { return reset_; }
  const std::string& received() const { return received_; }
  // Drops the first `n` bytes received.
  void consume(size_t n) { received_.erase(0, n); }
  void close();
  // Ends the sending side only (a FIN), as a client does that has said all it will say.
  void shutdownWrite();

 private:
  // One bounded read; false on time-out.
  bool readSome(Duration timeout);

  int fd_ = -1;
  bool closed_ = false;
  bool reset_ = false;
  std::string received_;
};

}  // namespace cv::testing
