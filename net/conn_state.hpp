#pragma once
// Internal to net/: the state behind a Conn, shared by dialling, accepting and the I/O.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "net/conn.hpp"
#include "platform/socket_io.hpp"

typedef struct ssl_st SSL;

namespace cv::net {

using Steady = std::chrono::steady_clock;

// Text of the newest OpenSSL error on this thread, or `fallback`.
std::string sslErrorText(const char* fallback);

struct Conn::State {
  // fdMu guards fd and reason: the cancel hook shuts the socket down under it, and the
  // owner closes the socket under it, so a hook never touches a reused descriptor.
  mutable std::mutex fdMu;
  int fd = -1;
  std::optional<Error> reason;
  std::atomic<bool> interrupted{false};

  // sslMu serialises every call into the SSL object; waits happen outside it.
  mutable std::mutex sslMu;
  SSL* ssl = nullptr;

  std::atomic<int64_t> readTimeoutNs{0};
  std::atomic<int64_t> readDeadlineNs{0};  // steady clock; 0: none
  std::string remote;

  // A caller's stream in place of the socket (fd stays -1). TLS over it runs on memory
  // BIOs, so no OpenSSL call ever blocks inside the stream.
  std::unique_ptr<ByteStream> stream;
  // Guards writes to `stream`: held while TLS output is taken from OpenSSL and written,
  // keeping records in order.
  std::mutex streamWriteMu;

  ~State();
  void interrupt(const Error& why);
  std::optional<Error> why() const;
  // A failure that ends the connection; an earlier interrupt's reason takes precedence.
  Error failWith(const Error& e);
  // Waits until the socket is ready for `events`, the deadline passes (then fails with
  // `timeoutError` and ends the connection), or the connection is interrupted.
  Status wait(platform::SocketWait what, std::optional<Steady::time_point> deadline, const Error& timeoutError);
  // One SSL_read_ex or SSL_write_ex under sslMu, with what it returned and why.
  struct SslCall {
    int rc = 0;
    int err = 0;     // SSL_get_error's answer
    int sysErr = 0;  // errno right after the call
    size_t bytes = 0;
    std::string text;  // OpenSSL's reason for SSL_ERROR_SSL
  };
  SslCall sslRead(char* buf, size_t cap);
  SslCall sslWrite(std::string_view data);
  // A failed call on the stream ends the connection.
  Error streamFailure(const Error& e, const char* op);
  // Writes what OpenSSL queued for the stream.
  Status flushTls();
  bool tlsOutputQueued();
  // Feeds OpenSSL the stream's next bytes; the stream's end becomes the BIO's end.
  Status fillTls();
  // What OpenSSL asked for (SSL_ERROR_WANT_READ or _WRITE): on a socket a bounded wait for
  // it; on a stream the queued output goes out and, for a read, more input comes in.
  Status awaitTls(int sslError, std::optional<Steady::time_point> deadline, const Error& timeoutError);
  // The sooner of the read time-out and the read deadline, with the error it ends in.
  std::optional<Steady::time_point> readDeadline(Error& timeoutError) const;
  // Gives the SSL object memory buffers when the bytes run over a stream.
  Status attachStreamBios();
  // Runs SSL_do_handshake until it completes, fails, or `deadline` passes.
  Status handshake(Steady::time_point deadline);
};

}  // namespace cv::net
