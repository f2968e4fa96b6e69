/*
 * Sends and receives UDP datagrams on a socket that several threads may use while another closes
 * it. bind() creates the socket and an eventfd and gives both to one object. Each send or receive
 * first registers through enter(), which keeps the two descriptors open until the call leaves. A
 * blocking receive alternates between trying the socket and polling both descriptors, and close()
 * or a cancelled context writes to the eventfd to end the poll. The descriptors are closed by
 * close() when no call is running, otherwise by the last call to leave.
 */
#include "platform/linux/udp_socket_linux.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/files.hpp"
#include "platform/linux/socket_address_text.hpp"

namespace cv::platform {
namespace {

// A send finding the socket's buffer full waits this long for room before it reports the
// error; the buffer drains by itself, so this is only reached when the system is stuck.
constexpr int kSendRoomWaitMs = 1000;

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Accepts numeric addresses only: IPv4 is tried first, then IPv6, and no name is looked up, so
// `localhost` fails. The port is cut to 16 bits here (65536 would become 0), so the range must be
// checked beforehand, as bind() does.
Result<SocketAddress> toSocketAddress(const std::string& host, int port) {
  SocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(port));
    out.length = sizeof(sockaddr_in);
    return out;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(port));
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return fail("address " + host + ": not an IP address");
}

class LinuxUdpSocket final : public UdpSocket {
 public:
  LinuxUdpSocket(int fd, int wakeFd, int port, Clock& clock) : fd_(fd), wakeFd_(wakeFd), port_(port), clock_(clock) {}
  // No other thread may still be inside a call: leaving it would touch the destroyed object.
  ~LinuxUdpSocket() override { close(); }

  Status sendTo(std::string_view address, std::string_view bytes) override {
    auto parsed = parseUdpAddress(address);
    if (!parsed) return fail(parsed.error());
    auto to = toSocketAddress(parsed->host, parsed->port);
    if (!to) return fail(to.error());
    // Taken only after the address has parsed, so a bad address is reported even on a closed
    // socket. It is held during the wait for room, which keeps fd_ valid.
    auto use = enter();
    if (!use) return fail(use.error());
    for (;;) {
      ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&to->storage), to->length);
      if (n >= 0) return ok();
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        pollfd room{fd_, POLLOUT, 0};
        // Room appeared, so the send is tried again. Otherwise the message carries the send's own
        // error, saved in err before the poll.
        if (::poll(&room, 1, kSendRoomWaitMs) > 0) continue;
      }
      return fail("send to " + std::string(address) + ": " + errnoText(err));
    }
  }

  // Blocks until a datagram, close(), cancellation or the deadline. The order of checks decides
  // ties: a closed socket or a cancelled ctx wins over a waiting datagram, but a waiting datagram
  // wins over an expired deadline.
  Result<UdpReceived> receiveFrom(const Context& ctx, std::span<char> buffer,
                                  std::optional<TimePoint> deadline) override {
    auto use = enter();
    if (!use) return fail(use.error());
    // Kept apart from ctx so that an expired deadline gives errUdpTimeout, while the caller's own
    // cancellation gives ctx.err().
    Context wait = deadline ? ctx.withDeadline(*deadline, clock_) : ctx;
    // Declared after `use`, so it is destroyed first, while the descriptors are still held open.
    CancelHook hook = wait.onCancel([this] { wake(); });
    for (;;) {
      if (isClosed()) return fail(errUdpClosed());
      if (ctx.done()) return fail(ctx.err());
      auto got = receiveWaiting(buffer);
      if (!got) return fail(got.error());
      if (*got) return std::move(**got);
      if (wait.done()) return fail(errUdpTimeout());
      // Built anew each round, so revents is zero when a signal interrupts the poll. The poll has
      // no timeout of its own; the deadline reaches it through the hook on `wait`.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return fail("receive: " + errnoText(errno));
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        // Resets the signal; whoever signalled is looked at by the checks above.
        (void)!::read(wakeFd_, &count, sizeof count);
      }
    }
  }

  Result<std::optional<UdpReceived>> receiveNow(std::span<char> buffer) override {
    auto use = enter();
    if (!use) return fail(use.error());
    return receiveWaiting(buffer);
  }

  int localPort() const override { return port_; }

  // With a receive blocked, users_ is 1: this only sets the flag and signals. The receive wakes,
  // fails with errUdpClosed, and its leave() closes the descriptors. Closing them here could let
  // the system reuse their numbers under the running call.
  void close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    signalLocked();
    if (users_ == 0) closeDescriptorsLocked();
  }

 private:
  // The datagram waiting on the socket, or none (EAGAIN); the caller holds a Use.
  Result<std::optional<UdpReceived>> receiveWaiting(std::span<char> buffer) {
    for (;;) {
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      // MSG_TRUNC makes the kernel give the datagram's whole size even when it was cut.
      ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
      // Zero is an empty datagram, not an end of stream.
      if (n >= 0) {
        UdpReceived got;
        got.datagramBytes = size_t(n);
        // With a 100-byte buffer and a 150-byte datagram, datagramBytes is 150, bytes is 100 and
        // truncated is true; the other 50 bytes are lost.
        got.bytes = std::min(got.datagramBytes, buffer.size());
        got.truncated = got.datagramBytes > buffer.size();
        got.from = socketAddressText(reinterpret_cast<const sockaddr*>(&from));
        return got;
      }
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return std::optional<UdpReceived>();
      return fail("receive: " + errnoText(err));
    }
  }

  // Keeps the descriptors open while a call uses them; close() from another thread leaves
  // them to the last call that leaves.
  class Use {
   public:
    explicit Use(LinuxUdpSocket* s) : s_(s) {}
    // Empties the source, so that one enter() is matched by exactly one leave().
    Use(Use&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Use& operator=(Use&&) = delete;
    ~Use() {
      if (s_) s_->leave();
    }

   private:
    LinuxUdpSocket* s_;
  };

  Result<Use> enter() {
    std::lock_guard lock(mu_);
    // Checked under the same lock that raises users_, so no call can register once close() has
    // begun.
    if (closed_) return fail(errUdpClosed());
    ++users_;
    return Use(this);
  }

  void leave() {
    std::lock_guard lock(mu_);
    if (--users_ == 0 && closed_) closeDescriptorsLocked();
  }

  bool isClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void wake() {
    std::lock_guard lock(mu_);
    signalLocked();
  }

  void signalLocked() {
    // A cancel hook may fire after the descriptors are gone.
    if (wakeFd_ < 0) return;
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);  // only fails when the counter is full: it is signalled then
  }

  void closeDescriptorsLocked() {
    if (fd_ >= 0) ::close(fd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    fd_ = wakeFd_ = -1;
  }

  int fd_;
  int wakeFd_;
  const int port_;
  Clock& clock_;
  std::mutex mu_;  // guards closed_, users_ and the lifetime of fd_ and wakeFd_
  bool closed_ = false;
  int users_ = 0;
};

}  // namespace

// Port 0 asks the kernel for a free port, which localPort() then reports. An empty host binds all
// IPv4 addresses.
Result<std::unique_ptr<UdpSocket>> LinuxUdpNetwork::bind(const std::string& hostIn, int port) {
  const std::string host = hostIn.empty() ? "0.0.0.0" : hostIn;
  const std::string where = formatUdpAddress(host, port);
  if (port < 0 || port > 65535) return fail("bind " + where + ": port out of range");
  auto addr = toSocketAddress(host, port);
  if (!addr) return failWrap("bind " + where, addr.error());
  int fd = ::socket(addr->storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("bind " + where + ": " + errnoText(errno));
  // Takes the error as an argument so that errno is read before close() can change it.
  auto failClosing = [&](int err) {
    ::close(fd);
    return fail("bind " + where + ": " + errnoText(err));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr->storage), addr->length) != 0) return failClosing(errno);
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) return failClosing(errno);
  int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) return failClosing(errno);
  int boundPort = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                             : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return std::unique_ptr<UdpSocket>(std::make_unique<LinuxUdpSocket>(fd, wakeFd, boundPort, clock_));
}

}  // namespace cv::platform
