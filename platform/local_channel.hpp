#pragma once
// The local control channel between unprivileged programs and the service: a stream
// connection on this machine only, with the peer's identity known to the server.
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/paths.hpp"

namespace cv::platform {

struct PeerCredentials {
  int pid = -1;
  int uid = -1;  // -1 when the platform cannot tell
  int gid = -1;
};

class LocalConnection {
 public:
  virtual ~LocalConnection() = default;
  // Up to `size` bytes; 0 at the end of the stream.
  virtual Result<size_t> read(char* buffer, size_t size) = 0;
  virtual Status writeAll(std::string_view data) = 0;
  // Tells the peer that nothing more will be written; reading goes on.
  virtual void closeWrite() = 0;
  // Ends blocked reads and writes from another thread; the connection stays open until
  // destroyed.
  virtual void interrupt() = 0;
  virtual PeerCredentials peer() const = 0;
};

class LocalListener {
 public:
  virtual ~LocalListener() = default;
  // Blocks for the next connection; fails once close() was called.
  virtual Result<std::unique_ptr<LocalConnection>> accept() = 0;
  // Stops listening (from any thread); a blocked accept returns with an error.
  virtual void close() = 0;
  virtual const std::string& address() const = 0;
};

// Listens at `address` (a socket path, or a pipe name on Windows).
Result<std::unique_ptr<LocalListener>> listenLocal(const std::string& address);
// Connects to `address`; the context ends a connection attempt that hangs.
Result<std::unique_ptr<LocalConnection>> dialLocal(const Context& ctx, const std::string& address);

// The user ID this process runs as, to compare with a peer's.
int processUserId();

// The service's channel address: CORVANE_CONTROL_SOCKET when set, else the platform default
// (/run/corvane/corvane-svc.sock, or \\.\pipe\corvane-svc on Windows).
std::string controlChannelAddress(const Paths& paths);

}  // namespace cv::platform
