/*
 * Turns a URL, a client's trust and a set of headers into an attempt that an event loop can send
 * without a lookup, and gives nullopt when that is not possible.
 */
#include "gateway/target_candidate.hpp"

#include "net/url.hpp"
#include "platform/socket_io.hpp"

namespace cv::gateway {

std::optional<WireAttempt> wireAttempt(const std::string& url, net::Client& client, net::Headers fields) {
  const net::ClientOptions& opts = client.options();
  if (!opts.proxyUrl.empty() || opts.dialer) return std::nullopt;
  auto u = net::Url::parse(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || !platform::isIpLiteral(u->host)) return std::nullopt;
  WireAttempt w;
  w.host = u->host;
  w.port = u->port;
  w.target = u->requestTarget();
  w.hostField = u->hostHeader();
  if (u->secure()) {
    auto trust = client.tlsTrust();
    // A null `tls` means plain HTTP, so an https attempt without trust must stop here.
    if (!trust) return std::nullopt;
    w.tls = std::move(*trust);
    w.tlsName = u->host;
  }
  w.fields = std::move(fields);
  return w;
}

}  // namespace cv::gateway
