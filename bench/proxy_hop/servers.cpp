// Starts the two servers of the proxy-hop benchmark on loopback and prints their ports:
// an upstream that answers every request with a fixed body, and a proxy built from net/
// that forwards each request to the upstream and streams the reply back.
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "net/client.hpp"
#include "net/server.hpp"

using namespace cv;

namespace {

constexpr size_t kBodyBytes = 1024;

void upstream(net::Request& req, net::ResponseWriter& w) {
  static const std::string body(kBodyBytes, 'x');
  net::readAll(*req.body);
  w.headers().set("Content-Type", "text/plain");
  w.headers().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  (void)w.write(body);
}

net::Handler proxyTo(std::string base) {
  net::ClientOptions opts;
  opts.maxIdlePerHost = 64;  // one idle upstream connection per concurrent client
  auto client = std::make_shared<net::Client>(opts);
  return [client, base](net::Request& req, net::ResponseWriter& w) {
    net::ClientRequest out;
    out.method = req.method;
    out.url = base + req.target;
    out.bodyReader = req.body;
    out.bodyLength = req.contentLength;
    for (const auto& [k, v] : req.headers.entries())
      if (!equalFold(k, "Host") && !equalFold(k, "Connection")) out.headers.add(k, v);
    auto resp = client->send(req.ctx, std::move(out));
    if (!resp) {
      w.writeHeader(502);
      return;
    }
    for (const auto& [k, v] : (*resp)->headers.entries())
      if (!equalFold(k, "Connection") && !equalFold(k, "Transfer-Encoding")) w.headers().add(k, v);
    w.writeHeader((*resp)->status);
    char buf[32 * 1024];
    for (;;) {
      auto n = (*resp)->read(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (!w.write(std::string_view(buf, *n))) break;
      (void)w.flush();
    }
    (*resp)->close();
  };
}


}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  auto up = net::Server::listen("127.0.0.1", 0, {}, upstream);
  if (!up) {
    std::fprintf(stderr, "upstream: %s\n", up.error().what());
    return 1;
  }
  std::string base = "http://127.0.0.1:" + std::to_string((*up)->port());
  auto proxy = net::Server::listen("127.0.0.1", 0, {}, proxyTo(base));
  if (!proxy) {
    std::fprintf(stderr, "proxy: %s\n", proxy.error().what());
    return 1;
  }
  std::printf("upstream=%d proxy=%d\n", (*up)->port(), (*proxy)->port());
  std::fflush(stdout);
  std::thread upThread([&] { (void)(*up)->serve(); });
  (void)(*proxy)->serve();
  upThread.join();
}
