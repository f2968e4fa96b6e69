/*
 * Opens listeners that prefer a fixed port but accept a free one, and builds clients that check a
 * peer by its certificate fingerprint. The client's pin and handshake time-out overwrite whatever
 * the caller's options held.
 */
#include "hosted/pinned.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace cv::hosted {

namespace {
constexpr Duration kPinnedHandshakeTimeout = std::chrono::seconds(5);
}  // namespace

Result<std::unique_ptr<net::Server>> listenPinned(const PinnedListen& how, net::ServerOptions opts,
                                                  net::Handler handler) {
  // Passes opts and handler without moving them, because the second try still needs both.
  auto listening = net::Server::listen(how.host, how.pinnedPort, opts, handler);
  if (!listening) {
    CV_LOG("{} pinned port {} unavailable ({}) — {}", how.tag, how.pinnedPort, listening.error(), how.fallbackWords);
    listening = net::Server::listen(how.host, 0, std::move(opts), std::move(handler));
    if (!listening) return failWrap("listen", listening.error());
  }
  // The port is read from the listener, since after a fallback it is not pinnedPort.
  if (!how.onlineFingerprint.empty())
    CV_LOG("{} online — :{}, cert_sha256={}", how.tag, (*listening)->port(), how.onlineFingerprint);
  return listening;
}

std::unique_ptr<net::Client> pinnedClient(const std::string& fingerprint, net::ClientOptions base) {
  base.pinnedSha256 = toLower(fingerprint);
  base.tlsHandshakeTimeout = kPinnedHandshakeTimeout;
  return std::make_unique<net::Client>(std::move(base));
}

}  // namespace cv::hosted
