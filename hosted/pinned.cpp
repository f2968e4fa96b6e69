#include "hosted/pinned.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace cv::hosted {

namespace {
constexpr Duration kPinnedHandshakeTimeout = std::chrono::seconds(5);
}  // namespace

Result<std::unique_ptr<net::Server>> listenPinned(const PinnedListen& how, net::ServerOptions opts,
                                                  net::Handler handler) {
  auto pinned = net::Server::listen(how.host, how.pinnedPort, opts, handler);
  if (pinned) return pinned;
  CV_LOG("{} pinned port {} unavailable ({}) — {}", how.tag, how.pinnedPort, pinned.error(), how.fallbackWords);
  auto fallback = net::Server::listen(how.host, 0, std::move(opts), std::move(handler));
  if (!fallback) return failWrap("listen", fallback.error());
  return fallback;
}

std::unique_ptr<net::Client> pinnedClient(const std::string& fingerprint, net::ClientOptions base) {
  base.pinnedSha256 = toLower(fingerprint);
  base.tlsHandshakeTimeout = kPinnedHandshakeTimeout;
  return std::make_unique<net::Client>(std::move(base));
}

}  // namespace cv::hosted
