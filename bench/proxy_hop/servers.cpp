// Starts the servers of the proxy-hop benchmark on loopback and prints their ports:
// - an upstream: "/" a fixed 1 KiB body, "/big" 64 MiB, "/sse" an event stream whose
//   first event goes out at once and whose second follows 50 ms later;
// - the product's proxy path, plain and with TLS: the bearer check of every hosted server
//   in front of the AI node's reverse proxy.
// The bearer token is the first argument; the TLS identity is made in the folder given
// as the second.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ai/proxy.hpp"
#include "hosted/auth.hpp"
#include "net/server.hpp"
#include "net/tls_cert.hpp"
#include "net/url.hpp"

using namespace cv;

namespace {

constexpr size_t kBodyBytes = 1024;
constexpr size_t kBigBytes = 64u << 20;
constexpr size_t kBigPieceBytes = 256u << 10;

void upstream(net::Request& req, net::ResponseWriter& w) {
  (void)net::readAll(*req.body);
  if (req.path == "/big") {
    static const std::string piece(kBigPieceBytes, 'b');
    w.headers().set("Content-Type", "application/octet-stream");
    w.headers().set("Content-Length", std::to_string(kBigBytes));
    for (size_t sent = 0; sent < kBigBytes; sent += piece.size())
      if (!w.write(piece)) return;
    return;
  }
  if (req.path == "/sse") {
    w.headers().set("Content-Type", "text/event-stream");
    (void)w.write("data: first\n\n");
    (void)w.flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)w.write("data: done\n\n");
    return;
  }
  static const std::string body(kBodyBytes, 'x');
  w.headers().set("Content-Type", "text/plain");
  w.headers().set("Content-Length", std::to_string(body.size()));
  (void)w.write(body);
}

// Accepts one token, as the node's validator accepts its owner's.
class OneToken final : public hosted::AuthValidator {
 public:
  explicit OneToken(std::string token) : token_(std::move(token)) {}
  Result<std::string> validate(const Context&, const std::string& token) override {
    if (token != token_) return fail("unknown token");
    return std::string("owner");
  }
  std::optional<std::string> knownUser(const std::string& token) override {
    if (token != token_) return std::nullopt;
    return std::string("owner");
  }

 private:
  std::string token_;
};

// The node's routes behind the bearer check, and its forward selector: requests with a token
// known at once go upstream on the server's event loop.
struct ProductPath {
  net::Handler handler;
  net::ForwardSelector forward;
};

ProductPath productPath(const std::string& upstreamBase, const std::string& token) {
  auto url = net::Url::parse(upstreamBase);
  auto proxy = std::make_shared<ai::ReverseProxy>(*url);
  auto validator = std::make_shared<OneToken>(token);
  hosted::AuthOptions auth{"owner", "/v1/health"};
  ProductPath p;
  p.handler = hosted::withAuth(validator, auth,
                               [proxy](net::Request& req, net::ResponseWriter& w) { proxy->forward(req, w, req.path); });
  p.forward = [proxy, validator, auth](const net::Request& head) -> std::optional<net::ForwardPlan> {
    if (!hosted::ownerKnownNow(*validator, auth, head)) return std::nullopt;
    auto plan = proxy->plan(head, head.path);
    if (plan) plan->dropFields.push_back("Authorization");
    return plan;
  };
  return p;
}

std::unique_ptr<net::Server> mustListen(const char* what, net::ServerOptions opts, net::Handler h) {
  opts.maxConnections = 4096;
  auto s = net::Server::listen("127.0.0.1", 0, std::move(opts), std::move(h));
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().what());
    std::exit(1);
  }
  return std::move(*s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: proxy_hop_servers <token> <tls folder>\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::string token = argv[1];
  auto cert = net::loadOrGenerateCert(argv[2], "");
  if (!cert) {
    std::fprintf(stderr, "certificate: %s\n", cert.error().what());
    return 1;
  }
  auto up = mustListen("upstream", {}, upstream);
  std::string base = "http://127.0.0.1:" + std::to_string(up->port());
  auto product = productPath(base, token);
  net::ServerOptions plainOpts;
  plainOpts.forward = product.forward;
  auto proxy = mustListen("proxy", plainOpts, product.handler);
  net::ServerOptions tlsOpts = plainOpts;
  tlsOpts.tls = cert->identity;
  auto proxyTls = mustListen("proxy tls", tlsOpts, product.handler);
  std::printf("upstream=%d proxy=%d proxytls=%d\n", up->port(), proxy->port(), proxyTls->port());
  std::fflush(stdout);
  std::thread a([&] { (void)up->serve(); });
  std::thread b([&] { (void)proxyTls->serve(); });
  (void)proxy->serve();
  a.join();
  b.join();
}
