#pragma once
// The HTTP client: status and headers first, then the body piece by piece. One deadline
// covers the whole exchange, body included. A cut-off body is an error, never a clean end.
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "net/dial.hpp"
#include "net/http.hpp"

namespace cv::net {

// Connections one client keeps open to one destination unless told otherwise.
inline constexpr size_t kDefaultMaxConnsPerHost = 256;

struct ClientOptions {
  Duration timeout = Duration::zero();  // whole exchange including the body; zero: none
  Duration dialTimeout = std::chrono::seconds(30);
  Duration tlsHandshakeTimeout = std::chrono::seconds(10);
  // Longest wait for any single read (header or body) before the exchange fails with
  // "idle timeout"; zero: none. Guards long downloads that have no total limit.
  Duration idleTimeout = Duration::zero();
  // Lower-case hex SHA-256 of the only server certificate to trust; chain and name are
  // then not checked. Checked before any request byte is written.
  std::string pinnedSha256;
  // Extra trusted roots (PEM) beside the system store, for servers with a private CA.
  std::string extraRootsPem;
  // TlsMode::InsecureSkipVerify accepts any certificate; only for callers that name it.
  TlsMode tlsMode = TlsMode::Verify;
  int maxRedirects = 10;   // GET and HEAD only; 0 turns following off
  // At most this many connections per destination, in use or idle; a request beyond it
  // waits (bounded by its context and timeout) until one is free.
  size_t maxConnsPerHost = kDefaultMaxConnsPerHost;
  // Idle keep-alive connections kept per destination (never more than maxConnsPerHost);
  // 0: none, every connection closes after its exchange.
  size_t maxIdlePerHost = kDefaultMaxConnsPerHost;
  // Opens connections over the caller's streams instead of TCP (TLS still runs on top for
  // https). idleTimeout is not applied to such streams; the context and timeout are.
  StreamDialer dialer;
  // "http://[user:password@]host:port" of an HTTP proxy, or "" for none; never taken from
  // the environment. http requests go to it in absolute form, https ones through a CONNECT
  // tunnel. The credentials become Proxy-Authorization and never appear in errors.
  std::string proxyUrl;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;               // used when bodyReader is null
  Reader* bodyReader = nullptr;   // streamed request body
  int64_t bodyLength = -1;        // with bodyReader: length, or -1 for chunked
};

class Response {
 public:
  virtual ~Response() = default;
  int status = 0;
  std::string reason;
  Headers headers;
  int64_t contentLength = -1;
  // The body, read piece by piece; 0 at the clean end.
  virtual Reader& body() = 0;
  Result<size_t> read(char* buf, size_t cap) { return body().read(buf, cap); }
  Result<std::string> readAll(size_t limit = 64u << 20) { return net::readAll(body(), limit); }
  // Releases the connection (reused when the body was read to its end).
  virtual void close() = 0;
};

// A client's connections at one moment, over all destinations.
struct ClientStats {
  size_t open = 0;     // in use, idle or being dialled
  size_t idle = 0;     // kept for reuse
  size_t waiting = 0;  // requests waiting for a destination below its cap
};

// Matched with Error::is when the pinned certificate differs: "certificate fingerprint mismatch".
const Error& errFingerprintMismatch();

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns once the status and headers arrived. The context and
  // the options' timeout bound everything up to the end of the body.
  Result<std::unique_ptr<Response>> send(const Context& ctx, ClientRequest req);
  // Sends and reads the whole body (up to `limit`).
  struct Full {
    int status = 0;
    Headers headers;
    std::string body;
  };
  Result<Full> fetch(const Context& ctx, ClientRequest req, size_t limit = 64u << 20);

  const ClientOptions& options() const { return opts_; }
  // The TLS trust this client's https requests use (made on first use), for callers that
  // open their own connections to the same servers.
  Result<std::shared_ptr<TlsTrust>> tlsTrust();
  ClientStats stats() const;

 private:
  struct Pool;
  ClientOptions opts_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace cv::net
