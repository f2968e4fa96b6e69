#include "ai/tunnel/forward.hpp"

#include "base/log.hpp"

namespace cv::tunnel {
namespace {

constexpr size_t kRelayChunkBytes = 64 * 1024;

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::shared_ptr<net::Client> LocalClients::forTarget(const Target& t) {
  std::lock_guard lock(mu_);
  auto& client = clients_[{t.pinnedSha256, t.skipVerify}];
  if (!client) {
    net::ClientOptions o;
    o.pinnedSha256 = t.pinnedSha256;
    o.tlsMode = t.skipVerify ? net::TlsMode::InsecureSkipVerify : net::TlsMode::Verify;
    o.maxRedirects = 0;
    client = std::make_shared<net::Client>(std::move(o));
  }
  return client;
}

void writeStatus(net::ResponseWriter& w, int status, std::string_view message) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("Content-Length", std::to_string(message.size()));
  w.headers().set("Connection", "close");
  w.writeHeader(status);
  (void)w.write(message);
}

void forwardRequest(net::Request& req, net::ResponseWriter& w, const Resolver& resolver, LocalClients& clients) {
  // Only a path may follow the target: "@host" or a full URL would name another server.
  if (req.rawPath.empty() || req.rawPath.front() != '/') {
    writeStatus(w, 400, "request target must be a path");
    return;
  }
  auto target = resolver(req);
  if (!target) {
    writeStatus(w, 502, target.error().message());
    return;
  }
  net::ClientRequest out;
  out.method = req.method;
  out.url = trimTrailingSlashes(target->baseUrl) + req.rawPath + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
  out.headers = req.headers;
  // The hop to the target is a connection of its own: its framing and Host are the
  // client's to write, and nothing that belonged to the tunnel's hop goes on.
  net::removeHopByHop(out.headers);
  out.headers.remove("Content-Length");
  out.headers.remove("Host");
  if (req.contentLength != 0) {
    out.bodyReader = req.body;
    out.bodyLength = req.contentLength;
  }
  auto reply = clients.forTarget(*target)->send(req.ctx, std::move(out));
  if (!reply) {
    writeStatus(w, 502, "local target unreachable: " + reply.error().message());
    return;
  }
  auto& r = **reply;
  for (const auto& [name, value] : r.headers.entries()) w.headers().add(name, value);
  net::removeHopByHop(w.headers());
  w.headers().set("Connection", "close");  // one request per stream
  w.writeHeader(r.status);
  std::string buf(kRelayChunkBytes, '\0');
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    if (!n) {
      // Cut off upstream: the tunnel's side must see a cut-off reply, not a clean end.
      CV_LOG("[tunnel] local reply cut off: {}", n.error());
      w.abort();
      break;
    }
    if (*n == 0) break;
    if (!w.write(std::string_view(buf.data(), *n)) || !w.flush()) break;
  }
  r.close();
}

}  // namespace cv::tunnel
