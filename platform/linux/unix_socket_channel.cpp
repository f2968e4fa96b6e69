// The control channel on Linux: a Unix stream socket. Its folder is created root-owned
// 0755 and refused when someone else could replace it; the socket itself is 0666, so
// that any local user's tray can reach the root service, and the server reads every
// peer's credentials (SO_PEERCRED).
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "platform/local_channel.hpp"

namespace cv::platform {
namespace {

constexpr const char* kDefaultSocket = "/run/corvane/corvane-svc.sock";
constexpr mode_t kSocketMode = 0666;
constexpr mode_t kFolderMode = 0755;
// How often a dial tries again while the service's accept backlog is full.
constexpr Duration kBacklogRetry = std::chrono::milliseconds(20);

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return fail("socket path empty or too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

class UnixConnection final : public LocalConnection {
 public:
  explicit UnixConnection(int fd) : fd_(fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      peer_ = {static_cast<int>(cred.pid), static_cast<int>(cred.uid), static_cast<int>(cred.gid)};
    }
  }
  ~UnixConnection() override { ::close(fd_); }

  Result<size_t> read(char* buffer, size_t size) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail("read: " + errnoText(errno));
    }
  }

  Status writeAll(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("write: " + errnoText(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
  }

  void closeWrite() override { ::shutdown(fd_, SHUT_WR); }
  void interrupt() override { ::shutdown(fd_, SHUT_RDWR); }
  PeerCredentials peer() const override { return peer_; }

 private:
  int fd_;
  PeerCredentials peer_;
};

class UnixListener final : public LocalListener {
 public:
  UnixListener(int fd, std::string path, dev_t dev, ino_t ino)
      : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~UnixListener() override {
    close();
    // Remove the socket file only while it is still ours.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    ::close(fd_);
    ::close(wake_);
  }

  Result<std::unique_ptr<LocalConnection>> accept() override {
    for (;;) {
      if (closed_) return fail("accept " + path_ + ": use of closed listener");
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return fail("accept " + path_ + ": " + errnoText(errno));
      }
      if (fds[1].revents || closed_) return fail("accept " + path_ + ": use of closed listener");
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return std::unique_ptr<LocalConnection>(std::make_unique<UnixConnection>(c));
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return fail("accept " + path_ + ": " + errnoText(errno));
    }
  }

  void close() override {
    closed_ = true;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  const std::string& address() const override { return path_; }

 private:
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
  std::string path_;
  dev_t dev_;
  ino_t ino_;
};

// The socket's folder must be a real folder that only we (or root) can change: otherwise
// another user could swap the socket for their own and read what clients send.
Status checkFolder(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(pathError("stat", folder, errno));
  if (!S_ISDIR(st.st_mode)) return fail("socket folder " + folder + " is not a directory");
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return fail("socket folder " + folder + " belongs to uid " + std::to_string(st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
    return fail("socket folder " + folder + " is writable by other users");
  return ok();
}

// A socket file left by an earlier run is removed; a live one means another server.
Status clearStaleSocket(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? ok() : fail(pathError("stat", path, errno));
  if (!S_ISSOCK(st.st_mode)) return fail(path + " exists and is not a socket");
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return fail("socket: " + errnoText(errno));
  int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(probe);
  if (rc == 0) return fail("address already in use: another server is listening");
  if (err != ECONNREFUSED) return fail(pathError("connect", path, err));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path, errno));
  return ok();
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int processUserId() { return static_cast<int>(::geteuid()); }

std::string controlChannelAddress(const Paths& paths) {
  return paths.env("CORVANE_CONTROL_SOCKET").value_or(kDefaultSocket);
}

Result<std::unique_ptr<LocalListener>> listenLocal(const std::string& path) {
  auto addr = socketAddress(path);
  if (!addr) return fail(addr.error());
  std::string folder = parentOf(path);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(pathError("stat", folder, errno));
    if (auto made = ensureDir(folder, kFolderMode); !made) return fail(made.error());
    ::chmod(folder.c_str(), kFolderMode);  // whatever the umask made of it
  }
  if (auto st2 = checkFolder(folder); !st2) return fail(st2.error());
  if (auto st2 = clearStaleSocket(path, *addr); !st2) return fail(st2.error());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + errnoText(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    int err = errno;
    ::close(fd);
    return fail(pathError("bind", path, err));
  }
  struct stat sock {};
  if (::chmod(path.c_str(), kSocketMode) != 0 || ::lstat(path.c_str(), &sock) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    ::close(fd);
    return fail(pathError("listen", path, err));
  }
  return std::unique_ptr<LocalListener>(std::make_unique<UnixListener>(fd, path, sock.st_dev, sock.st_ino));
}

Result<std::unique_ptr<LocalConnection>> dialLocal(const Context& ctx, const std::string& path) {
  auto addr = socketAddress(path);
  if (!addr) return fail(addr.error());
  if (ctx.done()) return fail(ctx.err());
  // A Unix connect does not wait for the server to accept; only a full backlog (a service
  // that stopped accepting) holds it, and a blocked connect cannot be interrupted. So the
  // connect is non-blocking and retried until the context ends.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket: " + errnoText(errno));
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN && sleepFor(ctx, kBacklogRetry)) continue;
    ::close(fd);
    if (ctx.done()) return fail(ctx.err());
    return fail(pathError("dial", path, err));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // the connection itself blocks
  return std::unique_ptr<LocalConnection>(std::make_unique<UnixConnection>(fd));
}

}  // namespace cv::platform
