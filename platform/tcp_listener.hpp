#pragma once
// A listening TCP socket. Accepted sockets come non-blocking, close-on-exec and with
// Nagle's delay off, ready for the connection type of the HTTP layer.
#include <atomic>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace cv::platform {

struct AcceptedSocket {
  int fd = -1;             // owned by the caller
  std::string remoteAddr;  // "ip:port", "[v6]:port"
};

class TcpListener {
 public:
  // Binds host:port (port 0: any free one; host "" : every IPv4 address) and listens at
  // once, so the port is known before the first accept. Failures read
  // "listen tcp <host>:<port>: <step>: <reason>".
  static Result<std::unique_ptr<TcpListener>> listen(const std::string& host, int port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  int port() const { return port_; }
  // Blocks for the next connection; fails once close() was called, and with the system's
  // reason otherwise (too many open files...).
  Result<AcceptedSocket> accept();
  bool closed() const;
  // Stops listening, from any thread: a blocked accept returns.
  void close();

 private:
  TcpListener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
  std::atomic<bool> closed_{false};
};

}  // namespace cv::platform
