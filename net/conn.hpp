#pragma once
// The one connection type of the HTTP layer, for the client and the server alike: a
// non-blocking socket (or a caller's stream) with TLS on top when asked. Every wait is a
// poll, so a cancel hook or a deadline ends any blocked call at once, and a read and a write
// may run on two threads at the same time, TLS included.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "net/http.hpp"

namespace cv::net {

// Matched with Error::is: a read waited longer than setReadTimeout allows.
const Error& errIdleTimeout();  // "idle timeout"
// Matched with Error::is: a read went past setReadDeadline.
const Error& errIoTimeout();  // "i/o timeout"

class TlsTrust;

// The server side of TLS 1.2 or later: a certificate (chain) and its key, in PEM.
class ServerTls {
 public:
  static Result<std::shared_ptr<ServerTls>> make(const std::string& certPem, const std::string& keyPem);
  ~ServerTls();
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit ServerTls(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Conn final : public InterruptibleStream {
 public:
  struct State;
  explicit Conn(std::shared_ptr<State> state);
  ~Conn() override;

  // Over an accepted non-blocking socket, which the connection owns from now on.
  static std::unique_ptr<Conn> fromSocket(int fd, std::string remoteAddr);
  // Over a caller's stream; its close() must be callable from any thread.
  static std::unique_ptr<Conn> fromStream(std::unique_ptr<ByteStream> stream);

  // Some bytes, or 0 at the peer's clean end.
  Result<size_t> read(char* buf, size_t cap) override;
  Status write(std::string_view data) override;
  void close() override;
  std::string remoteAddress() const override;

  // Ends the connection from any thread: blocked and later reads and writes fail with `why`.
  void interrupt(const Error& why) override;
  // Interrupts with the context's error when `ctx` ends, for as long as the hook is kept.
  [[nodiscard]] CancelHook interruptOn(const Context& ctx) override;
  // Longest wait of a single read; zero: none. Passing it ends the connection (errIdleTimeout).
  void setReadTimeout(Duration d);
  // No read waits past this point; passing it ends the connection (errIoTimeout).
  void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> at);
  // True once the connection failed or was interrupted; it must not be used again.
  bool broken() const;
  // For a pooled connection: true while the peer neither closed it nor sent anything.
  bool quietWhileIdle() const;

  // For an event loop, over a socket only: some bytes, 0 at the peer's clean end, or
  // nullopt when nothing can be read without waiting.
  Result<std::optional<size_t>> readNow(char* buf, size_t cap);
  // For an event loop, over a socket only: how many of `data`'s bytes went out without
  // waiting (0: none could). Bytes that did not go out are offered again, from the same
  // place, before any others (TLS needs the same record's bytes back).
  Result<size_t> writeNow(std::string_view data);

  // For an event loop, over a connected socket: takes the client's TLS handshake with
  // `host` (SNI and the name checked) as far as it goes without waiting. True once it is
  // done and the server passed `trust`'s check (its pin included); false: call again when
  // the socket is ready. `trust` must outlive the connection.
  Result<bool> clientTlsNow(const TlsTrust& trust, const std::string& host);
  // The server's TLS handshake, bounded by `timeout`.
  Status acceptTls(const ServerTls& tls, Duration timeout);
  // Waits up to `limit` for something to read (bytes or the peer's end) without ending the
  // connection on the time-out; false when nothing came. On a stream: true at once.
  bool waitReadable(Duration limit);
  // True when a read returns bytes without waiting for the peer (decrypted TLS bytes).
  bool hasBufferedInput() const;
  // The socket, for readiness registrations; -1 over a stream.
  int fd() const;
  // The close sends a TCP reset instead of an orderly end.
  void resetOnClose();
  // Tells the peer nothing more will be sent; reading goes on.
  void shutdownWrite();

 private:
  std::shared_ptr<State> s_;
};

}  // namespace cv::net
