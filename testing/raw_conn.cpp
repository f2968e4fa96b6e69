/*
 * A bare TCP client for loopback that adds no HTTP handling, so tests control and see the exact
 * bytes. Everything received piles up in one buffer, which the read methods extend and search but
 * never consume. Both waiting methods loop over readSome() against a steady-clock deadline.
 */
#include "testing/raw_conn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace cv::testing {

RawConn::RawConn(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect leaves fd_ at -1, which makes later sends and reads return false.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

RawConn::~RawConn() { close(); }

void RawConn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Ends only the sending side; the peer's reply can still be read.
void RawConn::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool RawConn::send(std::string_view data) {
  // The kernel may take only part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL
  // turns a write to a closed peer into an error instead of a SIGPIPE that would kill the test.
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// True means that something happened, data or the end of the connection; false means timeout, poll
// error or nothing left to read.
bool RawConn::readSome(Duration timeout) {
  if (closed_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  // poll() takes a negative timeout as "wait forever", so it is raised to 0.
  int r = ::poll(&p, 1, ms < 0 ? 0 : ms);
  if (r <= 0) return false;
  char buf[64 * 1024];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n > 0) {
    received_.append(buf, size_t(n));
  } else {
    closed_ = true;
    // recv() returns 0 for an orderly close; only ECONNRESET counts as a reset.
    reset_ = n < 0 && errno == ECONNRESET;
  }
  return true;
}

bool RawConn::readUntil(std::string_view needle, Duration timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // The buffer is searched before closed_ is looked at, so text that arrived just before the close
  // is still found.
  while (received_.find(needle) == std::string::npos) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= Duration::zero() || closed_) return false;
    readSome(std::chrono::duration_cast<Duration>(left));
  }
  return true;
}

bool RawConn::readUntilClosed(Duration timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return false;
    readSome(std::chrono::duration_cast<Duration>(left));
  }
  return true;
}

}  // namespace cv::testing
