#pragma once
// Pinning both ways: a hosted server listens on its fixed port when it can, and a caller
// trusts another device's hosted server by its certificate fingerprint alone.
#include <memory>
#include <string>

#include "net/client.hpp"
#include "net/server.hpp"

namespace cv::hosted {

// Listens with TLS on 0.0.0.0:pinnedPort; when that fails, logs
// "<tag> pinned port <n> unavailable (<err>) — <fallbackWords>" and listens on port 0.
// The fallback's failure is "listen: <err>".
struct PinnedListen {
  std::string host = "0.0.0.0";
  int pinnedPort = 0;
  std::string tag;  // "[ai]", "[storage]"...
  std::string fallbackWords = "falling back to ephemeral";
  // When set, the gateways' line "<tag> online — :<port>, cert_sha256=<fingerprint>" once
  // listening.
  std::string onlineFingerprint;
};
Result<std::unique_ptr<net::Server>> listenPinned(const PinnedListen& how, net::ServerOptions opts,
                                                  net::Handler handler);

// An HTTPS client that trusts exactly the certificate with this fingerprint
// (5 s handshake time-out, no proxy).
std::unique_ptr<net::Client> pinnedClient(const std::string& fingerprint, net::ClientOptions base = {});

}  // namespace cv::hosted
