/*
 * Carries out single set and get operations on a WireGuard device over its Unix socket. Both build
 * a request text and pass it to exchange(), which opens a new non-blocking connection, sends the
 * request and collects the reply. One deadline covers the whole operation, and each wait for the
 * socket also watches the context. The errno line in the reply then decides between success and
 * failure. Nothing is kept between calls.
 */
#include "platform/linux/wireguard_uapi_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/files.hpp"
#include "platform/wireguard_uapi.hpp"

namespace cv::platform {
namespace {

// Closes the descriptor on each return path of exchange(); a negative one, from a failed socket(),
// is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// Milliseconds left, capped so that a cancelled context is noticed within a tenth of a second.
int pollSlice(SteadyTime deadline) {
  // Rounds down, so less than a whole millisecond counts as time up. With 250 ms left, successive
  // idle polls last about 100, 100 and 50 ms.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return int(std::min<long long>(left, 100));
}

Status waitFor(const Context& ctx, int fd, short events, SteadyTime deadline) {
  for (;;) {
    if (ctx.done()) return fail(ctx.err());
    int slice = pollSlice(deadline);
    if (slice == 0) return fail("wireguard socket: timed out");
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, slice);
    if (n < 0 && errno != EINTR) return fail("wireguard socket: poll: " + errnoText(errno));
    // poll() also reports errors and hang-ups here, whatever was asked for; the send or recv that
    // follows turns them into a result.
    if (n > 0) return ok();
  }
}

// One request, the whole reply up to the blank line that ends it.
Result<std::string> exchange(const Context& ctx, const std::string& path, std::string_view request,
                             const UapiSocketOptions& opts) {
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail("wireguard socket: " + errnoText(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // ">=" keeps one byte for the terminating null that the copy below includes.
  if (path.size() >= sizeof(addr.sun_path)) return fail("wireguard socket: path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A connection still in progress is not a failure: the first wait for POLLOUT covers it.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 && errno != EINPROGRESS)
    return fail(pathError("dial", path, errno));
  size_t sent = 0;
  while (sent < request.size()) {
    if (auto st = waitFor(ctx, fd.get(), POLLOUT, deadline); !st) return fail(st.error());
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the program. A send may take only part of the data, so the loop goes on from sent.
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return fail("wireguard socket: write: " + errnoText(errno));
    if (n > 0) sent += size_t(n);
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    // Tested before waiting, because a device that keeps the connection open after its reply would
    // otherwise hold the call until the time-out.
    if (reply.ends_with("\n\n")) return reply;
    if (auto st = waitFor(ctx, fd.get(), POLLIN, deadline); !st) return fail(st.error());
    ssize_t n = ::recv(fd.get(), buf, sizeof(buf), 0);
    if (n == 0) return reply;  // the device closed after its reply
    if (n < 0 && errno != EAGAIN && errno != EINTR) return fail("wireguard socket: read: " + errnoText(errno));
    if (n > 0) reply.append(buf, size_t(n));
    // Limits the memory one reply can take to 8 MiB (8 << 20 = 8388608 bytes).
    if (reply.size() > (8u << 20)) return fail("wireguard socket: reply too large");
  }
}

}  // namespace

Status uapiSet(const Context& ctx, const std::string& socketPath, std::string_view text, UapiSocketOptions opts) {
  // A blank line would end the set early and leave the rest to be read as another operation. A
  // leading newline does the same, as it follows the newline of "set=1".
  if (text.find("\n\n") != std::string_view::npos || text.starts_with("\n"))
    return fail("wireguard set: blank line inside the configuration text");
  std::string req = "set=1\n" + std::string(text);
  // "listen_port=0" with or without a final newline becomes "set=1\nlisten_port=0\n\n".
  if (!req.ends_with("\n")) req += "\n";
  req += "\n";
  auto reply = exchange(ctx, socketPath, req, opts);
  if (!reply) return fail(reply.error());
  return parseUapiErrno(*reply);
}

Result<std::string> uapiGet(const Context& ctx, const std::string& socketPath, UapiSocketOptions opts) {
  auto reply = exchange(ctx, socketPath, "get=1\n\n", opts);
  if (!reply) return reply;
  if (auto st = parseUapiErrno(*reply); !st) return fail(st.error());
  // Cuts at the last "errno=": "listen_port=5\nerrno=0\n\n" gives "listen_port=5\n".
  auto pos = reply->rfind("errno=");
  return reply->substr(0, pos);
}

}  // namespace cv::platform
