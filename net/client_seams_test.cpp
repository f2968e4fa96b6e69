// The client's seams: its own streams instead of TCP, an HTTP proxy, a named skip-verify
// TLS mode, and per-destination connection caps.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "net/client.hpp"
#include "net/script_server_test_util.hpp"
#include "net/test_proxy_test_util.hpp"
#include "testing/case_name.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/memory_pipe.hpp"

namespace cv::net {
namespace {

using cv::testing::PipeServer;
using cv::testing::PrintTo;
using testpeer::PeerConn;
using testpeer::ScriptServer;
using testpeer::TestProxy;

// Longest a test waits for something that must happen on its own; reaching it fails.
constexpr auto kBound = std::chrono::seconds(10);

ClientRequest get(const std::string& url) {
  ClientRequest r;
  r.url = url;
  return r;
}

bool contains(const Error& e, std::string_view text) { return e.message().find(text) != std::string::npos; }

// Holds handlers until let through, one at a time or all at once; every wait is bounded.
class Gate {
 public:
  // Called by a handler: counts it in, then waits for a pass.
  void pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait_for(lock, kBound, [&] { return passes_ > 0 || open_; });
    if (passes_ > 0) --passes_;
  }
  void letOneThrough() {
    std::lock_guard lock(mu_);
    ++passes_;
    changed_.notify_all();
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // True once `n` handlers have entered (false when the bound passed first).
  bool waitEntered(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kBound, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;  // guards the counts below
  std::condition_variable changed_;
  int entered_ = 0;
  int passes_ = 0;
  bool open_ = false;
};

// Answers with what arrived: method, target and Host.
void echoHandler(Request& r, ResponseWriter& w) {
  auto st = w.write(r.method + " " + r.target + " host=" + r.host);
  (void)st;  // a client gone mid-reply fails its own read
}

// A pipe server whose every handler waits at the gate before it answers.
struct GatedServer {
  Gate gate;
  PipeServer server{[this](Request& r, ResponseWriter& w) {
    gate.pass();
    echoHandler(r, w);
  }};
  ~GatedServer() { gate.open(); }  // no handler is left waiting when the server stops

  ClientOptions options() {
    ClientOptions o;
    o.dialer = server.dialer();
    return o;
  }
};

// Polls `done` until it holds or kBound passes; true when it held.
template <class Fn>
bool waitUntil(Fn done) {
  auto giveUp = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::future<Result<Client::Full>> fetchAsync(Client& client, const Context& ctx = Context()) {
  return std::async(std::launch::async, [&client, ctx] { return client.fetch(ctx, get("http://node.mesh/")); });
}

// ---- transport injection ----

TEST(ClientStream, PlainHttpRunsOverTheCallersStreamAndIsReused) {
  PipeServer server(echoHandler);
  ClientOptions opts;
  opts.dialer = server.dialer();
  Client client(opts);
  for (int i = 0; i < 2; ++i) {
    auto full = client.fetch(Context(), get("http://node.mesh:8080/hello?x=1"));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->body, "GET /hello?x=1 host=node.mesh:8080");
  }
  EXPECT_EQ(server.dials(), 1);  // the second request reused the first stream
}

TEST(ClientStream, CancelEndsAnExchangeBlockedOnTheStream) {
  GatedServer gated;
  Client client(gated.options());
  Context ctx;
  auto result = fetchAsync(client, ctx);
  ASSERT_TRUE(gated.gate.waitEntered(1));
  ctx.cancel();
  ASSERT_EQ(result.wait_for(kBound), std::future_status::ready);
  auto full = result.get();
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(errCanceled())) << full.error().message();
}

// A dialer whose streams are plain TCP connections to one port: the client must run TLS
// over them itself.
struct TcpStreamDialer {
  int port;
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  StreamDialer dialer() const {
    return [port = port, dials = dials](const Context& ctx, const std::string&, int)
               -> Result<std::unique_ptr<ByteStream>> {
      ++*dials;
      auto conn = dial(ctx, "127.0.0.1", port, DialOptions{});
      if (!conn) return fail(conn.error());
      return std::unique_ptr<ByteStream>(std::move(*conn));
    };
  }
};

TEST(ClientStream, TlsRunsOverTheCallersStream) {
  cv::testing::FakeHttpServer fake(cv::testing::FakeHttpServer::Options{.tls = true, .server = {}});
  fake.on("GET", "/v1/health", cv::testing::Reply(200).body(std::string(100000, 'h')));
  TcpStreamDialer tcp{fake.port()};

  ClientOptions wrong;
  wrong.dialer = tcp.dialer();
  wrong.pinnedSha256 = std::string(64, 'b');
  auto refused = Client(wrong).fetch(Context(), get("https://127.0.0.1:1/v1/health"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errFingerprintMismatch())) << refused.error().message();

  ClientOptions right;
  right.dialer = tcp.dialer();
  right.pinnedSha256 = toLower(fake.fingerprint());
  Client client(right);
  for (int i = 0; i < 2; ++i) {
    auto full = client.fetch(Context(), get("https://127.0.0.1:1/v1/health"));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->body, std::string(100000, 'h'));
  }
  EXPECT_EQ(*tcp.dials, 2);  // one refused, then one stream for both requests
  ASSERT_TRUE(fake.waitForRequests(2));
  EXPECT_EQ(fake.requests().size(), 2u);  // the refused client wrote no request
}

// ---- HTTP proxy ----

std::string basic(const std::string& userPass) { return "Basic " + base64Encode(userPass); }

TEST(ClientProxy, PlainHttpGoesToTheProxyInAbsoluteFormWithItsCredentials) {
  TestProxy proxy(basic("ann:p@ss+word"));
  ClientOptions opts;
  opts.proxyUrl = proxy.url("ann:p%40ss+word");
  Client client(opts);
  for (const char* url : {"http://example.test:8080/a?b=1", "http://other.test/c"}) {
    auto full = client.fetch(Context(), get(url));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->status, 200);
    EXPECT_EQ(full->body, std::string("proxied ") + url);
  }
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(startsWith(heads[0], "GET http://example.test:8080/a?b=1 HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("\r\nHost: example.test:8080\r\n"), std::string::npos) << heads[0];
  EXPECT_EQ(proxy.connections(), 1);  // both destinations shared the proxy connection
}

TEST(ClientProxy, HttpsTunnelsThroughConnectWithTlsInside) {
  cv::testing::FakeHttpServer fake(cv::testing::FakeHttpServer::Options{.tls = true, .server = {}});
  fake.on("GET", "/v1/health", cv::testing::Reply(200).body("healthy"));
  TestProxy proxy(basic("ann:secret"));
  ClientOptions opts;
  opts.proxyUrl = proxy.url("ann:secret");
  opts.pinnedSha256 = toLower(fake.fingerprint());
  Client client(opts);
  for (int i = 0; i < 2; ++i) {
    auto full = client.fetch(Context(), get(fake.url() + "/v1/health"));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->body, "healthy");
  }
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);  // one tunnel served both requests
  std::string target = "127.0.0.1:" + std::to_string(fake.port());
  EXPECT_TRUE(startsWith(heads[0], "CONNECT " + target + " HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("Proxy-Authorization: " + basic("ann:secret")), std::string::npos) << heads[0];
}

TEST(ClientProxy, RefusedCredentialsFailWithoutShowingThem) {
  cv::testing::FakeHttpServer fake(cv::testing::FakeHttpServer::Options{.tls = true, .server = {}});
  TestProxy proxy(basic("ann:right"));
  ClientOptions opts;
  opts.proxyUrl = proxy.url("ann:wrong-secret");
  opts.pinnedSha256 = toLower(fake.fingerprint());
  Client client(opts);
  auto tunnel = client.fetch(Context(), get(fake.url() + "/"));
  ASSERT_FALSE(tunnel);
  EXPECT_TRUE(contains(tunnel.error(), "407")) << tunnel.error().message();
  EXPECT_FALSE(contains(tunnel.error(), "wrong-secret")) << tunnel.error().message();

  auto plain = client.fetch(Context(), get("http://example.test/"));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->status, 407);
}

TEST(ClientProxy, OnlyHttpProxiesAndTheErrorIsRedacted) {
  ClientOptions opts;
  opts.proxyUrl = "socks5://ann:hidden@127.0.0.1:1080";
  Client client(opts);
  auto r = client.fetch(Context(), get("http://example.test/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(contains(r.error(), "is not an http:// URL")) << r.error().message();
  EXPECT_FALSE(contains(r.error(), "hidden")) << r.error().message();
}

// ---- TLS verification mode ----

struct TlsModeCase {
  const char* name;
  TlsMode mode;
  bool viaStream;
  bool accepted;
};

class ClientTlsMode : public ::testing::TestWithParam<TlsModeCase> {};

TEST_P(ClientTlsMode, SkippingVerificationIsOnlyByName) {
  const TlsModeCase& c = GetParam();
  // Self-signed, and for another address than the one dialled.
  testpeer::TestCert cert = testpeer::makeTestCert({"10.9.9.9"});
  ScriptServer server(
      [](PeerConn& p) {
        if (!p.readHead().empty()) p.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure");
      },
      cert);
  ClientOptions opts;
  opts.tlsMode = c.mode;
  TcpStreamDialer tcp{server.port()};
  if (c.viaStream) opts.dialer = tcp.dialer();
  Client client(opts);
  auto full = client.fetch(Context(), get(server.url()));
  if (c.accepted) {
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->body, "secure");
  } else {
    ASSERT_FALSE(full);
    EXPECT_TRUE(contains(full.error(), "failed to verify certificate")) << full.error().message();
    EXPECT_EQ(server.bytesReceived(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientTlsMode,
                         ::testing::Values(TlsModeCase{"DefaultRefuses", ClientOptions{}.tlsMode, false, false},
                                           TlsModeCase{"DefaultRefusesOverAStream", ClientOptions{}.tlsMode, true,
                                                       false},
                                           TlsModeCase{"NamedSkipAccepts", TlsMode::InsecureSkipVerify, false, true},
                                           TlsModeCase{"NamedSkipAcceptsOverAStream", TlsMode::InsecureSkipVerify,
                                                       true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- per-destination connection caps ----

TEST(ClientConnCap, RequestsBeyondTheCapWaitForAFreeConnection) {
  GatedServer gated;
  ClientOptions opts = gated.options();
  opts.maxConnsPerHost = 2;
  Client client(opts);
  std::vector<std::future<Result<Client::Full>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(fetchAsync(client));
  ASSERT_TRUE(gated.gate.waitEntered(2));
  ASSERT_TRUE(waitUntil([&] { return client.stats().waiting == 1; }));
  EXPECT_EQ(client.stats().open, 2u);
  gated.gate.letOneThrough();
  // The third request runs on the connection the finished one gave back.
  ASSERT_TRUE(gated.gate.waitEntered(3));
  gated.gate.open();
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(kBound), std::future_status::ready);
    auto full = call.get();
    ASSERT_TRUE(full) << full.error().message();
  }
  EXPECT_EQ(gated.server.dials(), 2);
}

TEST(ClientConnCap, ADeadlineEndsTheWaitWithAClearError) {
  GatedServer gated;
  ClientOptions opts = gated.options();
  opts.maxConnsPerHost = 1;
  Client client(opts);
  auto first = fetchAsync(client);
  ASSERT_TRUE(gated.gate.waitEntered(1));
  auto waited = client.fetch(Context().withTimeout(std::chrono::milliseconds(50)), get("http://node.mesh/"));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(errDeadlineExceeded())) << waited.error().message();
  EXPECT_TRUE(contains(waited.error(), "wait for one of 1 connections")) << waited.error().message();
  gated.gate.open();
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_EQ(gated.gate.entered(), 1);  // the timed-out request never reached the server
}

TEST(ClientConnCap, IdlePoolKeepsWhatTheConcurrencyNeeded) {
  constexpr int kConcurrency = 16;
  GatedServer gated;
  Client client(gated.options());
  for (int wave = 1; wave <= 2; ++wave) {
    std::vector<std::future<Result<Client::Full>>> calls;
    for (int i = 0; i < kConcurrency; ++i) calls.push_back(fetchAsync(client));
    ASSERT_TRUE(gated.gate.waitEntered(wave * kConcurrency));  // all in flight at once
    for (int i = 0; i < kConcurrency; ++i) gated.gate.letOneThrough();
    for (auto& call : calls) {
      ASSERT_EQ(call.wait_for(kBound), std::future_status::ready);
      auto full = call.get();
      ASSERT_TRUE(full) << full.error().message();
    }
  }
  EXPECT_EQ(gated.server.dials(), kConcurrency);  // the second wave dialled nothing new
  EXPECT_EQ(client.stats().idle, static_cast<size_t>(kConcurrency));
}

}  // namespace
}  // namespace cv::net
