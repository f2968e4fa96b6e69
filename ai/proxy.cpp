/*
 * Relays a request to the upstream and streams the reply back, or describes the same relay as a
 * plan. Both routes build the request target through targetOf(), so path and query are joined
 * alike whichever is taken. The upstream address and the client are set once in the constructor
 * and used by later forward() calls.
 */
#include "ai/proxy.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/socket_io.hpp"

namespace cv::ai {
namespace {

// Puts one slash at the seam: "/v1/" with "/chat" and "/v1" with "chat" both give "/v1/chat".
std::string joinPaths(const std::string& a, const std::string& b) {
  bool aSlash = endsWith(a, "/");
  bool bSlash = startsWith(b, "/");
  if (aSlash && bSlash) return a + b.substr(1);
  if (!aSlash && !bSlash) return a + "/" + b;
  return a + b;
}

net::ClientOptions proxyClientOptions() {
  net::ClientOptions o;
  o.maxRedirects = 0;  // a redirect is the client's to follow
  return o;
}

}  // namespace

ReverseProxy::ReverseProxy(net::Url upstream) : upstream_(std::move(upstream)), client_(proxyClientOptions()) {}

std::string ReverseProxy::targetOf(const std::string& path, const std::string& rawQuery) const {
  std::string target = joinPaths(upstream_.path, path);
  // The "&" goes in only when both queries hold something; otherwise joining the two strings gives
  // the one that is not empty.
  std::string query = upstream_.rawQuery.empty() || rawQuery.empty() ? upstream_.rawQuery + rawQuery
                                                                    : upstream_.rawQuery + "&" + rawQuery;
  if (!query.empty()) target += "?" + query;
  return target;
}

std::string ReverseProxy::targetURL(const std::string& path, const std::string& rawQuery) const {
  return upstream_.scheme + "://" + upstream_.hostPort() + targetOf(path, rawQuery);
}

std::optional<net::ForwardPlan> ReverseProxy::plan(const net::Request& head, const std::string& path) const {
  if (upstream_.scheme != "http" || !upstream_.userInfo.empty() || !platform::isIpLiteral(upstream_.host))
    return std::nullopt;
  net::ForwardPlan p;
  p.host = upstream_.host;
  p.port = upstream_.port;
  p.target = targetOf(path, head.rawQuery);
  p.hostField = upstream_.hostHeader();
  p.logTag = "[ai]";
  return p;
}

void ReverseProxy::forward(net::Request& req, net::ResponseWriter& w, const std::string& path) {
  net::ClientRequest out;
  out.method = req.method;
  out.url = targetURL(path, req.rawQuery);
  out.headers = net::proxiedRequestFields(req);
  if (req.contentLength != 0 && req.body) {
    out.bodyReader = req.body;
    out.bodyLength = req.contentLength;
  }

  auto res = client_.send(req.ctx, std::move(out));
  if (!res) {
    CV_LOG("[ai] proxy error: {}", res.error());
    w.writeHeader(502);
    return;
  }
  auto& reply = **res;
  net::Headers replyHeaders = reply.headers;
  // Fields such as Connection belong to the link with the upstream, not to the one with the
  // client, so they are dropped from a copy before the rest is relayed.
  net::removeHopByHop(replyHeaders);
  for (const auto& [name, value] : replyHeaders.entries()) w.headers().add(name, value);
  w.writeHeader(reply.status);
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = reply.read(buf.data(), buf.size());
    if (!n) {
      // The client must see a cut-off reply, not a clean but short one.
      CV_LOG("[ai] proxy: upstream reply cut off: {}", n.error());
      w.abort();
      break;
    }
    // Zero bytes is the regular end of the reply, unlike the error above, so the client's reply is
    // not aborted.
    if (*n == 0) break;
    // Once the client takes no more data, reading on from the upstream has no purpose.
    if (!w.write(std::string_view(buf.data(), *n)) || !w.flush()) {
      w.abort();
      break;
    }
  }
  reply.close();
}

}  // namespace cv::ai
