// A forwarding server in front of a real upstream on loopback: what reaches each side, how
// failures of either side end up, and which requests go to the handler instead.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/client.hpp"
#include "net/live_server_test_util.hpp"
#include "net/script_server_test_util.hpp"
#include "net/streamed_reply_test_util.hpp"
#include "net/tls_cert.hpp"
#include "testing/case_name.hpp"
#include "testing/raw_conn.hpp"
#include "testing/temp_dir.hpp"

namespace cv::net {
namespace {

using namespace std::chrono_literals;
using cv::testing::RawConn;
using testpeer::PeerConn;
using testpeer::ScriptServer;
using testserver::LiveServer;

// Forwards every request except those under /local to 127.0.0.1:port, without its
// Authorization field.
ForwardSelector forwardTo(int port) {
  return [port](const Request& head) -> std::optional<ForwardPlan> {
    if (head.path.starts_with("/local")) return std::nullopt;
    ForwardPlan p;
    p.host = "127.0.0.1";
    p.port = port;
    p.target = head.target;
    p.hostField = "upstream.test";
    p.dropFields = {"Authorization"};
    return p;
  };
}

// A forwarding server whose own handler only counts what reaches it and answers "handler".
struct Hop {
  Hop(int upstreamPort, ServerOptions opts = {}) : proxy(countingHandler(), withForward(std::move(opts), upstreamPort)) {}

  static ServerOptions withForward(ServerOptions opts, int port) {
    opts.forward = forwardTo(port);
    return opts;
  }
  Handler countingHandler() {
    return [this](Request& req, ResponseWriter& w) {
      ++handled;
      (void)readAll(*req.body);
      (void)w.write("handler");
    };
  }
  std::string url(const std::string& path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(proxy.port()) + path;
  }

  std::atomic<int> handled{0};
  LiveServer proxy;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// An upstream that answers by path, and records the fields of the last request.
struct Upstream {
  Upstream()
      : server([this](Request& req, ResponseWriter& w) { serve(req, w); }) {}

  void serve(Request& req, ResponseWriter& w) {
    auto body = readAll(*req.body);
    {
      std::lock_guard lock(mu);
      lastHeaders = req.headers;
    }
    if (req.path == "/chunked") {
      for (int i = 0; i < 5; ++i) {
        (void)w.write("piece " + std::to_string(i) + ";");
        (void)w.flush();
      }
      return;
    }
    if (req.path == "/none") {
      w.writeHeader(204);
      return;
    }
    if (req.path == "/big") {
      static const std::string big = pattern(8 << 20);
      w.headers().set("Content-Length", std::to_string(big.size()));
      (void)w.write(big);
      return;
    }
    w.headers().set("X-Body-Bytes", std::to_string(body ? body->size() : 0));
    w.headers().set("X-Body-Intact", body && *body == pattern(body->size()) ? "yes" : "no");
    (void)w.write("hello from upstream");
  }
  Headers last() {
    std::lock_guard lock(mu);
    return lastHeaders;
  }

  std::mutex mu;  // guards lastHeaders
  Headers lastHeaders;
  LiveServer server;
};

struct Exchange {
  const char* name;
  const char* method;
  const char* path;
  size_t bodyBytes;
  int status;
  std::string body;  // expected; empty: checked by the case itself
};

class ForwardFraming : public ::testing::TestWithParam<bool> {};

// Replies framed by length, by chunks and with no body, request bodies of every size, over
// plain HTTP and TLS, all forwarded on the event loop.
TEST_P(ForwardFraming, RepliesAndBodiesArriveWhole) {
  bool tls = GetParam();
  testing::TempDir dir;
  ServerOptions opts;
  if (tls) {
    auto pair = loadOrGenerateCert(dir.path(), "");
    ASSERT_TRUE(pair) << pair.error().message();
    opts.tls = pair->identity;
  }
  Upstream up;
  Hop hop(up.server.port(), opts);
  ClientOptions co;
  co.tlsMode = TlsMode::InsecureSkipVerify;
  Client client(co);
  Exchange cases[] = {
      {"small", "GET", "/small?q=1", 0, 200, "hello from upstream"},
      {"chunked", "GET", "/chunked", 0, 200, "piece 0;piece 1;piece 2;piece 3;piece 4;"},
      {"no content", "GET", "/none", 0, 204, ""},
      {"head", "HEAD", "/small", 0, 200, ""},
      {"post small", "POST", "/echo", 1000, 200, "hello from upstream"},
      {"post 3 MiB", "POST", "/echo", 3 << 20, 200, "hello from upstream"},
      {"big reply", "GET", "/big", 0, 200, pattern(8 << 20)},
  };
  for (int round = 0; round < 2; ++round) {  // the second round runs on kept upstream connections
    for (const auto& c : cases) {
      ClientRequest req;
      req.method = c.method;
      req.url = hop.url(c.path, tls);
      req.body = pattern(c.bodyBytes);
      req.headers.set("Authorization", "Bearer secret");
      req.headers.set("Connection", "keep-alive, X-Hop");
      req.headers.set("X-Hop", "1");
      req.headers.set("X-End", "1");
      auto res = client.fetch(Context().withTimeout(30s), std::move(req));
      ASSERT_TRUE(res) << c.name << ": " << res.error().message();
      EXPECT_EQ(res->status, c.status) << c.name;
      EXPECT_TRUE(res->body == c.body) << c.name << ": " << res->body.size() << " bytes";
      if (c.bodyBytes > 0) {
        EXPECT_EQ(res->headers.get("X-Body-Bytes"), std::to_string(c.bodyBytes)) << c.name;
        EXPECT_EQ(res->headers.get("X-Body-Intact"), "yes") << c.name;
      }
      if (std::string_view(c.method) == "HEAD")
        EXPECT_EQ(res->headers.get("Content-Length"), "19") << c.name;
      Headers seen = up.last();
      EXPECT_FALSE(seen.has("Authorization")) << c.name;
      EXPECT_FALSE(seen.has("X-Hop")) << c.name;
      EXPECT_EQ(seen.get("X-End"), "1") << c.name;
      EXPECT_EQ(seen.get("Host"), "upstream.test") << c.name;
      EXPECT_EQ(seen.get("X-Forwarded-For"), "127.0.0.1") << c.name;
    }
  }
  EXPECT_EQ(hop.handled.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, ForwardFraming, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// A stream is passed on as the upstream sends it, not when it ends.
TEST(ForwardStreaming, EachEventArrivesBeforeTheNextIsSent) {
  Context firstSeen;
  LiveServer up([&](Request& req, ResponseWriter& w) {
    w.headers().set("Content-Type", "text/event-stream");
    (void)w.write("data: one\n\n");
    (void)w.flush();
    (void)firstSeen.waitFor(10s);
    (void)w.write("data: two\n\n");
  });
  Hop hop(up.port());
  Client client;
  teststream::expectStreamedPieceByPiece(client, hop.url("/events"), firstSeen);
}

// Kept upstream connections are reused; one the upstream closed meanwhile is replaced
// without the client noticing.
TEST(ForwardUpstream, KeptConnectionsAreReusedAndAClosedOneIsReplaced) {
  std::atomic<int> served{0};
  ScriptServer up([&](PeerConn& c) {
    for (;;) {
      if (c.readHead().empty()) return;
      int n = ++served;
      if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
      if (n == 20) return;  // ends the connection after its 20th reply, unannounced
    }
  });
  Hop hop(up.port());
  Client client;
  for (int i = 0; i < 25; ++i) {
    auto res = client.fetch(Context().withTimeout(10s), {.url = hop.url("/n")});
    ASSERT_TRUE(res) << i << ": " << res.error().message();
    EXPECT_EQ(res->status, 200) << i;
    EXPECT_EQ(res->body, "ok") << i;
  }
  EXPECT_EQ(up.connections(), 2);
}

struct UpstreamFault {
  const char* name;
  std::function<void(PeerConn&)> script;
  int status;          // 0: the client sees a cut-off reply
  std::string body;
};

class ForwardFaults : public ::testing::TestWithParam<UpstreamFault> {};

TEST_P(ForwardFaults, TheClientSeesWhatHappened) {
  ScriptServer up(GetParam().script);
  Hop hop(up.port());
  Client client;
  auto res = client.fetch(Context().withTimeout(10s), {.url = hop.url("/x")});
  if (GetParam().status == 0) {
    EXPECT_FALSE(res) << "a cut-off reply came through as whole";
    return;
  }
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, GetParam().status);
  EXPECT_EQ(res->body, GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardFaults,
    ::testing::Values(
        UpstreamFault{"EndOfConnectionFramesTheReply",
                      [](PeerConn& c) {
                        c.readHead();
                        c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it");
                      },
                      200, "all of it"},
        UpstreamFault{"InterimReplyIsSkipped",
                      [](PeerConn& c) {
                        c.readHead();
                        c.write("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                                "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nreal");
                      },
                      200, "real"},
        UpstreamFault{"GarbageIsABadGateway",
                      [](PeerConn& c) {
                        c.readHead();
                        c.write("SSH-2.0-OpenSSH\r\n\r\n");
                      },
                      502, ""},
        UpstreamFault{"SilentCloseIsABadGateway", [](PeerConn& c) { c.readHead(); }, 502, ""},
        UpstreamFault{"BodyCutHalfwayIsCutForTheClientToo",
                      [](PeerConn& c) {
                        c.readHead();
                        c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
                        c.cut();
                      },
                      0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ForwardUpstream, NobodyListeningIsABadGateway) {
  int port;
  {
    LiveServer gone([](Request&, ResponseWriter&) {});
    port = gone.port();
  }
  Hop hop(port);
  Client client;
  auto res = client.fetch(Context().withTimeout(10s), {.url = hop.url("/x")});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 502);
}

// What the selector leaves, a chunked body and a request that expects 100 Continue go to
// the handler; the connection's next request is forwarded again. (A request pipelined
// behind one the handler serves goes to the handler too, which must be able to serve it.)
TEST(ForwardSelection, RequestsNotTakenReachTheHandler) {
  Upstream up;
  Hop hop(up.server.port());
  RawConn c(hop.proxy.port());
  ASSERT_TRUE(c.connected());
  const char* requests[] = {
      "GET /local HTTP/1.1\r\nHost: t\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "GET /small HTTP/1.1\r\nHost: t\r\n\r\n",
  };
  const char* replies[] = {"handler", "handler", "hello from upstream"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(requests[i]));
    ASSERT_TRUE(c.readUntil(replies[i])) << i << ": " << c.received();
    c.consume(c.received().size());
  }
  EXPECT_EQ(hop.handled.load(), 2);

  ClientRequest expect;
  expect.method = "POST";
  expect.url = hop.url("/echo");
  expect.headers.set("Expect", "100-continue");
  expect.body = "abc";
  Client client;
  auto res = client.fetch(Context().withTimeout(10s), std::move(expect));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "handler");
}

// Requests sent back to back on one connection are answered in order, each once.
TEST(ForwardSelection, PipelinedRequestsAreAnsweredInOrder) {
  LiveServer up([](Request& req, ResponseWriter& w) { (void)w.write("<" + req.path + ">"); });
  Hop hop(up.port());
  RawConn c(hop.proxy.port());
  ASSERT_TRUE(c.connected());
  std::string burst;
  for (int i = 0; i < 5; ++i) burst += "GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_TRUE(c.send(burst));
  ASSERT_TRUE(c.readUntil("</r4>"));
  size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    auto next = c.received().find("</r" + std::to_string(i) + ">", at);
    ASSERT_NE(next, std::string::npos) << i << ": " << c.received();
    at = next;
  }
}

// A client that goes away ends the upstream request; one that stops sending its body is
// cut after the body limit.
TEST(ForwardClient, HangUpAndStalledBodyEndTheForward) {
  Context upstreamEnded, stallEnded;
  LiveServer up([&](Request& req, ResponseWriter& w) {
    if (req.path == "/stall") {
      auto body = readAll(*req.body);
      if (!body) stallEnded.cancel();
      return;
    }
    std::string piece(16 * 1024, 'x');
    for (int i = 0; i < 10000; ++i) {
      if (!w.write(piece) || !w.flush() || req.ctx.done()) break;
      std::this_thread::sleep_for(1ms);
    }
    upstreamEnded.cancel();
  });
  ServerOptions opts;
  opts.bodyReadTimeout = 300ms;
  Hop hop(up.port(), opts);
  {
    RawConn c(hop.proxy.port());
    ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(c.readUntil("xxxx"));
  }
  EXPECT_TRUE(upstreamEnded.waitFor(10s)) << "the upstream kept sending to a client that left";

  RawConn c(hop.proxy.port());
  ASSERT_TRUE(c.send("POST /stall HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly ten b"));
  EXPECT_TRUE(c.readUntilClosed(10s)) << "a stalled body held the connection";
  EXPECT_TRUE(stallEnded.waitFor(10s)) << "the upstream never saw the body end";
}

}  // namespace
}  // namespace cv::net
