#pragma once
// Test peer for the clients: a loopback TCP or TLS listener whose every connection runs a
// script that reads and writes raw bytes, so tests can send what a well-behaved server
// never would (cut-off bodies, trickles, silence) and see exactly what the client sent.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace cv::net::testpeer {

struct TestCert {
  std::string certPem;
  std::string keyPem;
  std::string fingerprint;  // lower-case hex SHA-256 of the DER
};

// A self-signed EC P-256 certificate with these subject alternative names.
TestCert makeTestCert(const std::vector<std::string>& ipSans, const std::vector<std::string>& dnsSans = {});

// Every read of a peer connection gives up after this long, so no script can hang a test.
inline constexpr Duration kPeerReadTimeout = std::chrono::seconds(5);

class PeerConn {
 public:
  virtual ~PeerConn() = default;
  // Up to and including the blank line after the header; "" when the client went away.
  virtual std::string readHead() = 0;
  // Up to and including `marker`; "" when the client went away first.
  virtual std::string readUntil(std::string_view marker) = 0;
  virtual std::string readExactly(size_t n) = 0;
  // Whatever arrived next (at least one byte); "" when the client went away.
  virtual std::string readSome() = 0;
  virtual bool write(std::string_view data) = 0;
  // Blocks until the client closes the connection or the server stops.
  virtual void waitForClientClose() = 0;
  // Ends the connection abruptly (no TLS close_notify).
  virtual void cut() = 0;
};

class ScriptServer {
 public:
  using Script = std::function<void(PeerConn&)>;
  // Listens on 127.0.0.1:0; with a certificate, connections speak TLS.
  explicit ScriptServer(Script script, std::optional<TestCert> tls = std::nullopt);
  ~ScriptServer();  // stops accepting, cuts open connections, joins their threads

  int port() const;
  std::string url(const std::string& path = "/") const;
  int connections() const;
  // Application bytes received over all connections (after any TLS handshake).
  size_t bytesReceived() const;
  // TLS handshakes the server completed.
  int handshakes() const;
  // Lets every script blocked in waitForClientClose return.
  void releaseWaiters();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cv::net::testpeer
