#pragma once
// The HTTP client: status and headers first, then the body piece by piece. One deadline
// covers the whole exchange, body included. A cut-off body is an error, never a clean end.
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "net/http.hpp"

namespace cv::net {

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
  int maxRedirects = 10;   // GET and HEAD only; 0 turns following off
  size_t maxIdlePerHost = 4;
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

 private:
  struct Pool;
  ClientOptions opts_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace cv::net
