#include "net/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>

#include "base/text.hpp"
#include "net/script_server_test_util.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/case_name.hpp"

namespace cv::net {
namespace {

using cv::testing::PrintTo;  // prints each table case by its name

using testpeer::PeerConn;
using testpeer::ScriptServer;
using testpeer::TestCert;
using testpeer::makeTestCert;

// Longest a test waits for a call that must end on its own; hitting it is a failure.
constexpr auto kBound = std::chrono::seconds(10);
// Pause between trickled body bytes, and client time-outs shorter than a full trickle.
constexpr auto kTrickleStep = std::chrono::milliseconds(50);
constexpr auto kShortTimeout = std::chrono::milliseconds(300);

std::string pathOf(const std::string& head) {
  auto parts = split(head.substr(0, head.find("\r\n")), ' ');
  return parts.size() >= 2 ? parts[1] : "";
}

std::string reply(int status, const std::string& body, const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

// Answers every request of a connection with what `answer` gives for its head.
ScriptServer::Script keepAlive(std::function<std::string(const std::string& head)> answer) {
  return [answer](PeerConn& c) {
    for (;;) {
      std::string head = c.readHead();
      if (head.empty() || !c.write(answer(head))) return;
    }
  };
}

// Runs `fn` on its own thread and waits at most kBound for it.
template <class Fn>
auto bounded(Fn fn) {
  auto fut = std::async(std::launch::async, std::move(fn));
  bool finished = fut.wait_for(kBound) == std::future_status::ready;
  EXPECT_TRUE(finished) << "call did not return within the bound";
  if (!finished) std::abort();  // a hung client thread cannot be recovered from
  return fut.get();
}

ClientRequest get(const std::string& url) {
  ClientRequest r;
  r.url = url;
  return r;
}

bool contains(const Error& e, std::string_view text) { return e.message().find(text) != std::string::npos; }

// ---- cancellation, deadlines and time-outs ----

TEST(ClientCancel, CancelInterruptsRequestToSilentServer) {
  ScriptServer server([](PeerConn& c) {
    c.readHead();
    c.waitForClientClose();
  });
  Client client;
  Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(kShortTimeout);
    ctx.cancel();
  });
  auto r = bounded([&] { return client.send(ctx, get(server.url("/hang"))); });
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCanceled())) << r.error().message();
  EXPECT_TRUE(contains(r.error(), "Get \"" + server.url("/hang") + "\": ")) << r.error().message();
}

TEST(ClientCancel, CancelInterruptsBodyRead) {
  ScriptServer server([](PeerConn& c) {
    c.readHead();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    c.waitForClientClose();
  });
  Client client;
  Context ctx;
  auto resp = client.send(ctx, get(server.url()));
  ASSERT_TRUE(resp) << resp.error().message();
  char buf[64];
  auto first = (*resp)->read(buf, sizeof buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buf, *first), "first");
  std::thread canceller([&] {
    std::this_thread::sleep_for(kShortTimeout);
    ctx.cancel();
  });
  auto rest = bounded([&] { return (*resp)->read(buf, sizeof buf); });
  canceller.join();
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().is(errCanceled())) << rest.error().message();
}

TEST(ClientCancel, AlreadyCancelledContextSendsNothing) {
  std::atomic<int> heads{0};
  ScriptServer server([&](PeerConn& c) {
    if (!c.readHead().empty()) ++heads;
  });
  Client client;
  Context ctx;
  ctx.cancel();
  auto r = client.send(ctx, get(server.url()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errCanceled()));
  EXPECT_EQ(heads, 0);
}

TEST(ClientDeadline, TimeoutCoversSlowBody) {
  ScriptServer server([](PeerConn& c) {
    c.readHead();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    for (int i = 0; i < 1000; ++i) {
      if (!c.write("x")) return;
      std::this_thread::sleep_for(kTrickleStep);
    }
  });
  ClientOptions opts;
  opts.timeout = kShortTimeout;
  Client client(opts);
  auto resp = client.send(Context(), get(server.url()));
  ASSERT_TRUE(resp) << "the header arrives well within the time-out: " << resp.error().message();
  auto body = bounded([&] { return (*resp)->readAll(); });
  ASSERT_FALSE(body) << "read " << body->size() << " bytes";
  EXPECT_TRUE(body.error().is(errDeadlineExceeded())) << body.error().message();
}

TEST(ClientDeadline, ParentDeadlineEndsWaitForHeader) {
  ScriptServer server([](PeerConn& c) {
    c.readHead();
    c.waitForClientClose();
  });
  Client client;
  auto r = bounded([&] { return client.send(Context().withTimeout(kShortTimeout), get(server.url())); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errDeadlineExceeded())) << r.error().message();
}

TEST(ClientDeadline, IdleTimeoutBoundsEachRead) {
  ScriptServer server([](PeerConn& c) {
    c.readHead();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
    c.waitForClientClose();
  });
  ClientOptions opts;
  opts.idleTimeout = kShortTimeout;
  Client client(opts);
  auto resp = client.send(Context(), get(server.url()));
  ASSERT_TRUE(resp) << resp.error().message();
  auto body = bounded([&] { return (*resp)->readAll(); });
  ASSERT_FALSE(body);
  EXPECT_TRUE(contains(body.error(), "idle timeout")) << body.error().message();
  EXPECT_FALSE(body.error().is(errDeadlineExceeded()));
}

TEST(ClientDeadline, IdleTimeoutAllowsSteadyTrickle) {
  ScriptServer server([](PeerConn& c) {
    c.readHead();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(kTrickleStep);
      c.write("x");
    }
  });
  ClientOptions opts;
  opts.idleTimeout = kShortTimeout;  // longer than each pause, shorter than the whole body
  Client client(opts);
  auto full = bounded([&] { return client.fetch(Context(), get(server.url())); });
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->body, std::string(10, 'x'));
}

// ---- body framing ----

struct FramingCase {
  const char* name;
  std::string wire;  // everything the server sends before closing
  bool complete;
  std::string body;  // expected when complete
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class ClientFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(ClientFraming, CutOffBodyIsAnErrorNeverACleanEnd) {
  const FramingCase& c = GetParam();
  ScriptServer server([&](PeerConn& p) {
    p.readHead();
    p.write(c.wire);
  });
  Client client;
  auto full = bounded([&] { return client.fetch(Context(), get(server.url())); });
  if (c.complete) {
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->body, c.body);
  } else {
    ASSERT_FALSE(full) << "clean end after " << full->body.size() << " bytes";
    EXPECT_TRUE(contains(full.error(), "unexpected EOF")) << full.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientFraming,
    ::testing::Values(
        FramingCase{"ContentLengthCutShort", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", false, ""},
        FramingCase{"ChunkedWithoutLastChunk",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n", false, ""},
        FramingCase{"ChunkCutMidway", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhel", false, ""},
        FramingCase{"HeaderCutMidway", "HTTP/1.1 200 OK\r\nContent-Le", false, ""},
        FramingCase{"ChunkedComplete",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true,
                    "hello world"},
        FramingCase{"EndsAtClose", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", true,
                    "until the end"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientBody, PiecesArriveBeforeTheBodyEnds) {
  std::promise<void> firstSeen;
  auto firstSeenFuture = firstSeen.get_future();
  ScriptServer server([&](PeerConn& c) {
    c.readHead();
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    // The rest only after the client has shown the first piece.
    if (firstSeenFuture.wait_for(kBound) != std::future_status::ready) return;
    c.write("6\r\nsecond\r\n0\r\n\r\n");
  });
  Client client;
  auto resp = client.send(Context(), get(server.url()));
  ASSERT_TRUE(resp) << resp.error().message();
  char buf[4096];
  auto n = bounded([&] { return (*resp)->read(buf, sizeof buf); });
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "first");
  firstSeen.set_value();
  auto rest = (*resp)->readAll();
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, "second");
  auto end = (*resp)->read(buf, sizeof buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(ClientBody, FetchEnforcesLimit) {
  ScriptServer server(keepAlive([](const std::string&) { return reply(200, std::string(5000, 'z')); }));
  Client client;
  auto small = client.fetch(Context(), get(server.url()), 4999);
  ASSERT_FALSE(small);
  EXPECT_TRUE(contains(small.error(), "body too large")) << small.error().message();
  auto exact = client.fetch(Context(), get(server.url()), 5000);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body.size(), 5000u);
}

// ---- request bodies ----

struct Captured {
  std::mutex mu;
  std::string head;
  std::string body;
};

// Reads one request whose body is `bodyFraming` ("length" or "chunked"), records it, answers 200.
ScriptServer::Script capture(Captured& into) {
  return [&into](PeerConn& c) {
    std::string head = c.readHead();
    std::string body;
    std::string lower = toLower(head);
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      body = c.readUntil("\r\n0\r\n\r\n");
    } else if (auto at = lower.find("content-length: "); at != std::string::npos) {
      body = c.readExactly(std::stoul(head.substr(at + 16)));
    }
    {
      std::lock_guard lock(into.mu);
      into.head = head;
      into.body = body;
    }
    c.write(reply(200, "ok"));
  };
}

// A reader that hands out its text a few bytes at a time.
class DribbleReader final : public Reader {
 public:
  explicit DribbleReader(std::string text) : text_(std::move(text)) {}
  Result<size_t> read(char* buf, size_t cap) override {
    size_t n = std::min({cap, size_t{3}, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

TEST(ClientRequestBody, StringBodyHasContentLength) {
  Captured cap;
  ScriptServer server(capture(cap));
  Client client;
  ClientRequest req;
  req.method = "POST";
  req.url = server.url("/upload?x=1");
  req.headers.set("Content-Type", "text/plain");
  req.body = "payload";
  auto full = client.fetch(Context(), req);
  ASSERT_TRUE(full) << full.error().message();
  std::lock_guard lock(cap.mu);
  EXPECT_TRUE(startsWith(cap.head, "POST /upload?x=1 HTTP/1.1\r\n")) << cap.head;
  EXPECT_NE(cap.head.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(cap.head.find("\r\nContent-Length: 7\r\n"), std::string::npos) << cap.head;
  EXPECT_NE(cap.head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos);
  EXPECT_EQ(cap.body, "payload");
}

TEST(ClientRequestBody, ReaderOfUnknownLengthIsChunked) {
  Captured cap;
  ScriptServer server(capture(cap));
  Client client;
  DribbleReader reader("streamed body");
  ClientRequest req;
  req.method = "PUT";
  req.url = server.url("/put");
  req.bodyReader = &reader;
  auto full = client.fetch(Context(), req);
  ASSERT_TRUE(full) << full.error().message();
  std::lock_guard lock(cap.mu);
  EXPECT_NE(cap.head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << cap.head;
  EXPECT_EQ(cap.head.find("Content-Length"), std::string::npos);
  EXPECT_EQ(cap.body, "3\r\nstr\r\n3\r\neam\r\n3\r\ned \r\n3\r\nbod\r\n1\r\ny\r\n0\r\n\r\n");
}

TEST(ClientRequestBody, ReaderOfKnownLengthMustMatchIt) {
  Captured cap;
  ScriptServer server(capture(cap));
  Client client;
  DribbleReader reader("exactly");
  ClientRequest req;
  req.method = "POST";
  req.url = server.url();
  req.bodyReader = &reader;
  req.bodyLength = 7;
  auto full = client.fetch(Context(), req);
  ASSERT_TRUE(full) << full.error().message();
  {
    std::lock_guard lock(cap.mu);
    EXPECT_NE(cap.head.find("\r\nContent-Length: 7\r\n"), std::string::npos) << cap.head;
    EXPECT_EQ(cap.body, "exactly");
  }
  // A fresh client: the script ends each connection after one exchange without saying so,
  // and a non-repeatable request must not race that close on a reused connection.
  Client fresh;
  DribbleReader shortReader("short");
  req.bodyReader = &shortReader;
  auto r = fresh.fetch(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(contains(r.error(), "shorter")) << r.error().message();
}

TEST(ClientRequestBody, HeaderInjectionIsRefused) {
  std::atomic<int> heads{0};
  ScriptServer server([&](PeerConn& c) {
    if (!c.readHead().empty()) ++heads;
  });
  Client client;
  ClientRequest req = get(server.url());
  req.headers.set("X-Evil", "a\r\nX-Injected: 1");
  auto r = client.fetch(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(contains(r.error(), "invalid header field value")) << r.error().message();
  EXPECT_EQ(heads, 0);
}

// ---- connection reuse ----

TEST(ClientReuse, SequentialRequestsShareOneConnection) {
  ScriptServer server(keepAlive([](const std::string& head) { return reply(200, "path " + pathOf(head)); }));
  Client client;
  for (const char* path : {"/one", "/two", "/three"}) {
    auto full = client.fetch(Context(), get(server.url(path)));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->body, std::string("path ") + path);
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST(ClientReuse, UnfinishedBodyIsNotReused) {
  ScriptServer server(keepAlive([](const std::string&) { return reply(200, std::string(1000, 'b')); }));
  Client client;
  auto first = client.send(Context(), get(server.url()));
  ASSERT_TRUE(first);
  char buf[10];
  ASSERT_TRUE((*first)->read(buf, sizeof buf));
  (*first)->close();  // 990 bytes left unread: the connection cannot carry another request
  auto second = client.fetch(Context(), get(server.url()));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->body.size(), 1000u);
  EXPECT_EQ(server.connections(), 2);
}

TEST(ClientReuse, ConnectionCloseIsHonoured) {
  ScriptServer server(keepAlive([](const std::string&) { return reply(200, "bye", "Connection: close\r\n"); }));
  Client client;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.fetch(Context(), get(server.url())));
  EXPECT_EQ(server.connections(), 2);
}

TEST(ClientReuse, ServerClosingAnIdleConnectionIsNotAnError) {
  // One request per connection, closed by the server without saying so in advance.
  ScriptServer server([](PeerConn& c) {
    c.readHead();
    c.write(reply(200, "once"));
  });
  Client client;
  for (int i = 0; i < 3; ++i) {
    auto full = client.fetch(Context(), get(server.url()));
    ASSERT_TRUE(full) << "request " << i << ": " << full.error().message();
    EXPECT_EQ(full->body, "once");
  }
}

TEST(ClientReuse, HeadResponseLeavesConnectionReusable) {
  ScriptServer server(keepAlive([](const std::string& head) {
    bool isHead = startsWith(head, "HEAD ");
    return "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + std::string(isHead ? "" : "hello");
  }));
  Client client;
  ClientRequest head = get(server.url());
  head.method = "HEAD";
  auto h = client.fetch(Context(), head);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->body, "");
  auto g = client.fetch(Context(), get(server.url()));
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->body, "hello");
  EXPECT_EQ(server.connections(), 1);
}

// ---- redirects ----

TEST(ClientRedirect, FollowsRelativeAndAbsoluteLocations) {
  std::string selfUrl;
  ScriptServer server(keepAlive([&](const std::string& head) {
    std::string path = pathOf(head);
    if (path == "/start") return reply(302, "", "Location: /middle?q=1\r\n");
    if (path == "/middle?q=1") return reply(301, "moved", "Location: " + selfUrl + "/end\r\n");
    return reply(200, "arrived at " + path);
  }));
  selfUrl = "http://127.0.0.1:" + std::to_string(server.port());
  Client client;
  auto full = client.fetch(Context(), get(server.url("/start")));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->status, 200);
  EXPECT_EQ(full->body, "arrived at /end");
  EXPECT_EQ(server.connections(), 1);  // redirect bodies were read, so the connection was kept
}

TEST(ClientRedirect, LimitsAndMethods) {
  ScriptServer server(keepAlive([](const std::string& head) {
    int n = std::stoi(pathOf(head).substr(1));
    return reply(307, "", "Location: /" + std::to_string(n + 1) + "\r\n");
  }));
  ClientOptions opts;
  opts.maxRedirects = 3;
  Client client(opts);
  auto looped = client.fetch(Context(), get(server.url("/0")));
  ASSERT_FALSE(looped);
  EXPECT_TRUE(contains(looped.error(), "stopped after 3 redirects")) << looped.error().message();

  ClientRequest post = get(server.url("/0"));
  post.method = "POST";
  post.body = "data";
  auto notFollowed = client.fetch(Context(), post);
  ASSERT_TRUE(notFollowed) << notFollowed.error().message();
  EXPECT_EQ(notFollowed->status, 307);
  EXPECT_EQ(notFollowed->headers.get("Location"), "/1");

  ClientOptions off;
  off.maxRedirects = 0;
  Client noFollow(off);
  auto raw = noFollow.fetch(Context(), get(server.url("/5")));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 307);
}

TEST(ClientRedirect, CredentialsDoNotFollowToAnotherOrigin) {
  Captured cap;
  ScriptServer other(capture(cap));
  std::string otherUrl = other.url("/landing");
  ScriptServer origin(keepAlive([&](const std::string&) { return reply(302, "", "Location: " + otherUrl + "\r\n"); }));
  Client client;
  ClientRequest req = get(origin.url("/go"));
  req.headers.set("Authorization", "Bearer secret");
  req.headers.set("X-Trace", "kept");
  auto full = client.fetch(Context(), req);
  ASSERT_TRUE(full) << full.error().message();
  std::lock_guard lock(cap.mu);
  EXPECT_TRUE(startsWith(cap.head, "GET /landing HTTP/1.1")) << cap.head;
  EXPECT_EQ(cap.head.find("secret"), std::string::npos) << cap.head;
  EXPECT_NE(cap.head.find("X-Trace: kept"), std::string::npos) << cap.head;
}

// ---- errors before any reply ----

TEST(ClientErrors, RefusedAndMalformed) {
  int closedPort;
  {
    ScriptServer gone([](PeerConn&) {});
    closedPort = gone.port();
  }
  Client client;
  auto refused = client.fetch(Context(), get("http://127.0.0.1:" + std::to_string(closedPort) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(contains(refused.error(), "dial tcp 127.0.0.1:" + std::to_string(closedPort))) << refused.error().message();

  auto badUrl = client.fetch(Context(), get("not a url"));
  ASSERT_FALSE(badUrl);
  EXPECT_TRUE(contains(badUrl.error(), "not a url")) << badUrl.error().message();

  auto wsUrl = client.fetch(Context(), get("ws://127.0.0.1:1/"));
  ASSERT_FALSE(wsUrl);
  EXPECT_TRUE(contains(wsUrl.error(), "unsupported protocol scheme")) << wsUrl.error().message();

  ScriptServer garbage([](PeerConn& c) {
    c.readHead();
    c.write("SSH-2.0-OpenSSH\r\n\r\n");
  });
  auto notHttp = client.fetch(Context(), get(garbage.url()));
  ASSERT_FALSE(notHttp);
}

// ---- TLS ----

// What the TLS peer saw: handshakes finished and request bytes received.
struct TlsSeen {
  std::atomic<int> requests{0};
};

ScriptServer::Script tlsAnswer(TlsSeen& seen) {
  return [&seen](PeerConn& c) {
    for (;;) {
      std::string head = c.readHead();
      if (head.empty()) return;
      ++seen.requests;
      if (!c.write(reply(200, "secure"))) return;
    }
  };
}

// The first request of each connection is answered; a second one finds the connection gone.
TEST(ClientReuse, AGoneKeptAliveConnectionIsRetriedOnlyWhenRepeatingDoesNoHarm) {
  struct Case {
    const char* name;
    const char* method;
    const char* header;
    bool retried;
  } cases[] = {
      {"GET", "GET", "", true},
      {"POST", "POST", "", false},
      {"POST with an idempotency key", "POST", "Idempotency-Key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> requests{0};
    ScriptServer server([&](PeerConn& p) {
      if (p.readHead().empty()) return;
      ++requests;
      p.readUntil("done");
      if (!p.write(reply(200, "first"))) return;
      if (p.readHead().empty()) return;
      ++requests;
      p.cut();
    });
    Client client;
    auto make = [&] {
      ClientRequest req;
      req.method = c.method;
      req.url = server.url("/x");
      req.body = "done";
      if (*c.header) req.headers.set(c.header, "k1");
      return req;
    };
    auto first = client.fetch(Context(), make());
    ASSERT_TRUE(first) << first.error().message();
    auto second = client.fetch(Context(), make());
    EXPECT_EQ(second.has_value(), c.retried) << (second ? second->body : second.error().message());
    EXPECT_EQ(requests.load(), c.retried ? 3 : 2);
  }
}

// A server that sends more than its reply: the extra bytes must never become the next reply.
TEST(ClientReuse, BytesBeyondAReplyNeverAnswerTheNextRequest) {
  TestCert cert = makeTestCert({"127.0.0.1"});
  // 472 bytes of body make the first reply exactly the client's first 512-byte read, which
  // leaves the extra reply decrypted inside the TLS session rather than in the socket.
  for (size_t bodySize : {size_t(100), size_t(471), size_t(472), size_t(16300)}) {
    SCOPED_TRACE(bodySize);
    ScriptServer server(
        [&](PeerConn& p) {
          for (;;) {
            std::string head = p.readHead();
            if (head.empty()) return;
            bool one = head.starts_with("GET /one ");
            if (!p.write(one ? reply(200, std::string(bodySize, 'a')) + reply(200, "stale") : reply(200, "fresh")))
              return;
          }
        },
        cert);
    ClientOptions opts;
    opts.pinnedSha256 = cert.fingerprint;
    Client client(opts);
    auto first = client.fetch(Context(), get(server.url("/one")));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->body.size(), bodySize);
    auto second = client.fetch(Context(), get(server.url("/two")));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->body, "fresh");
  }
}

struct PinCase {
  const char* name;
  std::function<std::string(const TestCert&)> pin;
  bool accepted;
};


class ClientPinned : public ::testing::TestWithParam<PinCase> {};

TEST_P(ClientPinned, OnlyThePinnedCertificateIsTrusted) {
  const PinCase& c = GetParam();
  TestCert cert = makeTestCert({}, {"unrelated.test"});  // no name check in pinned mode
  TlsSeen seen;
  Result<Client::Full> full = fail("not run");
  {
    ScriptServer server(tlsAnswer(seen), cert);
    ClientOptions opts;
    opts.pinnedSha256 = c.pin(cert);
    Client client(opts);
    full = client.fetch(Context(), get(server.url("/pinned")));
    if (full) {  // the pooled connection is reused
      auto again = client.fetch(Context(), get(server.url("/again")));
      EXPECT_TRUE(again) << again.error().message();
      EXPECT_EQ(server.connections(), 1);
    }
  }  // the server's connection threads have ended here
  if (c.accepted) {
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->body, "secure");
    EXPECT_EQ(seen.requests, 2);
  } else {
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().is(errFingerprintMismatch())) << full.error().message();
    EXPECT_TRUE(contains(full.error(), "certificate fingerprint mismatch")) << full.error().message();
    EXPECT_EQ(seen.requests, 0) << "the request reached a server with the wrong certificate";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientPinned,
    ::testing::Values(
        PinCase{"Exact", [](const TestCert& c) { return c.fingerprint; }, true},
        PinCase{"UpperCase",
                [](const TestCert& c) {
                  std::string up = c.fingerprint;
                  for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                  return up;
                },
                true},
        PinCase{"OtherCertificate", [](const TestCert&) { return makeTestCert({"127.0.0.1"}).fingerprint; }, false},
        PinCase{"OneDigitOff",
                [](const TestCert& c) {
                  std::string off = c.fingerprint;
                  off.back() = off.back() == '0' ? '1' : '0';
                  return off;
                },
                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientPinned, ServerNeverSeesRequestBytesOnMismatch) {
  TestCert cert = makeTestCert({"127.0.0.1"});
  std::atomic<bool> sawHead{false};
  std::atomic<bool> scriptDone{false};
  ScriptServer server(
      [&](PeerConn& c) {
        sawHead = !c.readHead().empty();
        scriptDone = true;
      },
      cert);
  ClientOptions opts;
  opts.pinnedSha256 = std::string(64, 'a');
  Client client(opts);
  auto r = client.fetch(Context(), get(server.url()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errFingerprintMismatch())) << r.error().message();
  // The script ends when the client closes its side; wait for it, bounded.
  for (int i = 0; i < 500 && !scriptDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(scriptDone);
  EXPECT_EQ(server.handshakes(), 1) << "the client had to finish the handshake to see the certificate";
  EXPECT_FALSE(sawHead);
  EXPECT_EQ(server.bytesReceived(), 0u);
}

struct TrustCase {
  const char* name;
  std::vector<std::string> ipSans;
  std::vector<std::string> dnsSans;
  bool addAsRoot;
  const char* host;  // what the client connects to
  const char* expectedError;  // "" when accepted
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class ClientSystemTrust : public ::testing::TestWithParam<TrustCase> {};

TEST_P(ClientSystemTrust, ChainAndNameAreChecked) {
  const TrustCase& c = GetParam();
  TestCert cert = makeTestCert(c.ipSans, c.dnsSans);
  TlsSeen seen;
  ScriptServer server(tlsAnswer(seen), cert);
  ClientOptions opts;
  if (c.addAsRoot) opts.extraRootsPem = cert.certPem;
  Client client(opts);
  std::string url = std::string("https://") + c.host + ":" + std::to_string(server.port()) + "/";
  auto full = bounded([&] { return client.fetch(Context(), get(url)); });
  if (std::string(c.expectedError).empty()) {
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->body, "secure");
  } else {
    ASSERT_FALSE(full);
    EXPECT_TRUE(contains(full.error(), c.expectedError)) << full.error().message();
    EXPECT_EQ(seen.requests, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientSystemTrust,
    ::testing::Values(
        TrustCase{"SelfSignedRejected", {"127.0.0.1"}, {}, false, "127.0.0.1", "failed to verify certificate"},
        TrustCase{"ExtraRootAccepted", {"127.0.0.1"}, {}, true, "127.0.0.1", ""},
        TrustCase{"ExtraRootWrongIp", {"10.9.9.9"}, {"localhost"}, true, "127.0.0.1", "failed to verify certificate"},
        TrustCase{"ExtraRootByName", {}, {"localhost"}, true, "localhost", ""},
        TrustCase{"ExtraRootWrongName", {"127.0.0.1"}, {"other.test"}, true, "localhost",
                  "failed to verify certificate"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientSystemTrust, ExtraRootsWithoutCertificateIsAnError) {
  ClientOptions opts;
  opts.extraRootsPem = "not a pem";
  Client client(opts);
  auto r = client.fetch(Context(), get("https://127.0.0.1:1/"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(contains(r.error(), "extra roots")) << r.error().message();
}

// ---- against the project's own HTTP server ----

TEST(ClientWithServer, PinnedClientAndRecorder) {
  cv::testing::FakeHttpServer fake(cv::testing::FakeHttpServer::Options{.tls = true, .server = {}});
  fake.on("GET", "/v1/health", cv::testing::Reply(200).body("healthy"));

  ClientOptions wrong;
  wrong.pinnedSha256 = std::string(64, 'b');
  Client mismatched(wrong);
  auto refused = mismatched.fetch(Context(), get(fake.url() + "/v1/health"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errFingerprintMismatch())) << refused.error().message();

  ClientOptions right;
  right.pinnedSha256 = toLower(fake.fingerprint());
  Client pinned(right);
  for (int i = 0; i < 2; ++i) {
    auto full = pinned.fetch(Context(), get(fake.url() + "/v1/health"));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->body, "healthy");
  }
  // Only the two requests of the right client arrived, over one connection.
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].remoteAddr, seen[1].remoteAddr);
}

TEST(ClientWithServer, StreamedUploadAndStreamedReply) {
  cv::testing::FakeHttpServer fake;
  fake.on("POST", "/upload", cv::testing::Reply(200).chunk("got ").pause(std::chrono::milliseconds(20)).chunk("it"));
  Client client;
  DribbleReader reader(std::string(30000, 'u'));
  ClientRequest req;
  req.method = "POST";
  req.url = fake.url() + "/upload";
  req.bodyReader = &reader;
  auto full = client.fetch(Context(), req);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->body, "got it");
  ASSERT_TRUE(fake.waitForRequests(1));
  EXPECT_EQ(fake.requests()[0].body, std::string(30000, 'u'));
}

TEST(ClientWithServer, ResetMidBodyIsAnError) {
  cv::testing::FakeHttpServer fake;
  fake.on("GET", "/cut", cv::testing::Reply(200).closeMidBody("partial", 1000));
  fake.on("GET", "/reset", cv::testing::Reply(200).chunk("partial").reset());
  Client client;
  for (const char* path : {"/cut", "/reset"}) {
    auto full = bounded([&] { return client.fetch(Context(), get(fake.url() + path)); });
    EXPECT_FALSE(full) << path << " ended cleanly";
  }
}

}  // namespace
}  // namespace cv::net
