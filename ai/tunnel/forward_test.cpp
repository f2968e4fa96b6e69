// One request per stream through the device side, against this project's control side.
#include <gtest/gtest.h>

#include <atomic>

#include "testing/fake_http_server.hpp"
#include "ai/tunnel/tunnel_test_util.hpp"

namespace cv::tunnel {
namespace {

using cv::testing::FakeHttpServer;
using cv::testing::Reply;
using testing::fixedTarget;
using testing::PipeTunnel;

// The host here does not choose the target: the forwarder joins only the path and query to the
// resolver's base URL and drops the Host field.
net::ClientRequest get(std::string path) {
  net::ClientRequest r;
  r.url = "http://device" + path;
  return r;
}

// Sends one request and gathers the whole reply; a failure in either step comes back as the error.
Result<net::Client::Full> fetch(RoundTripper& rt, net::ClientRequest req) {
  Context ctx;
  auto reply = rt.roundTrip(ctx.withTimeout(std::chrono::seconds(20)), std::move(req));
  if (!reply) return fail(reply.error());
  auto body = (*reply)->readAll();
  if (!body) return fail(body.error());
  return net::Client::Full{(*reply)->status, (*reply)->headers, *body};
}

TEST(TunnelForward, PathAndQueryFollowTheTargetWithoutADoubleSlash) {
  FakeHttpServer target;
  target.on("GET", "/v1/models", Reply(200).body("models"));
  // Both trailing slashes must be stripped, or the target would be asked for `///v1/models`.
  PipeTunnel tunnel(fixedTarget(target.url() + "//"));
  auto got = fetch(*tunnel.tripper, get("/v1/models?a=1&b=%2F"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "models");
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].path, "/v1/models");
  // The query travels as raw text, so `%2F` must not turn into a slash on the way.
  EXPECT_EQ(target.requests()[0].rawQuery, "a=1&b=%2F");
}

// A chunked request with fields of its hop reaches the target as one request framed by
// the client, with none of those fields and the target's own Host.
TEST(TunnelForward, HopFieldsStayBehindAndTheBodyIsFramedAgain) {
  FakeHttpServer target;
  target.on("POST", "/echo", Reply(200).body("done"));
  PipeTunnel tunnel(fixedTarget(target.url()));
  std::string body(300 * 1024 + 5, 'b');
  net::StringReader reader(body);
  net::ClientRequest req;
  req.method = "POST";
  req.url = "http://device/echo";
  // The request holds only a pointer, so the reader must outlive the fetch.
  req.bodyReader = &reader;
  req.bodyLength = -1;  // chunked on the tunnel's hop
  req.headers.set("Host", "control.example");
  // Naming X-Hop-Secret here is what makes it a field of this hop. X-Kept is not named, so it must
  // get through.
  req.headers.set("Connection", "X-Hop-Secret, keep-alive");
  req.headers.set("X-Hop-Secret", "for the tunnel only");
  req.headers.set("Keep-Alive", "timeout=5");
  req.headers.set("Proxy-Connection", "keep-alive");
  req.headers.set("TE", "trailers");
  req.headers.set("Upgrade", "h2c");
  req.headers.set("X-Kept", "yes");
  auto got = fetch(*tunnel.tripper, std::move(req));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "done");
  ASSERT_EQ(target.requests().size(), 1u);
  const auto seen = target.requests()[0];
  EXPECT_EQ(seen.body, body);
  for (const char* hop : {"X-Hop-Secret", "Keep-Alive", "Proxy-Connection", "TE", "Upgrade"})
    EXPECT_FALSE(seen.headers.has(hop)) << hop;
  // The client may write a Connection field of its own, so the check is for the token, not for the
  // field's absence.
  EXPECT_FALSE(seen.headers.hasToken("Connection", "X-Hop-Secret"));
  EXPECT_EQ(seen.headers.get("Host"), "127.0.0.1:" + std::to_string(target.port()));
  EXPECT_EQ(seen.headers.get("X-Kept"), "yes");
  // Framed once: a length or chunks, never both.
  EXPECT_FALSE(seen.headers.has("Content-Length") && seen.headers.has("Transfer-Encoding"));
}

TEST(TunnelForward, FailuresAreAnswered502WithTheirText) {
  FakeHttpServer gone;
  // The URL is read while the server still has its port; once it has stopped, connecting there
  // fails.
  std::string goneUrl = gone.url();
  gone.stop();
  struct Case {
    const char* name;
    Resolver resolver;
    std::string bodyStart;
  } cases[] = {
      {"resolver refuses", [](net::Request&) -> Result<Target> { return fail("mcp-gateway is not running"); },
       "mcp-gateway is not running"},
      {"target refuses connections", fixedTarget(goneUrl), "local target unreachable: "},
  };
  for (auto& c : cases) {
    PipeTunnel tunnel(c.resolver);
    auto got = fetch(*tunnel.tripper, get("/mcp"));
    // A failed forward is still a completed round trip: the 502 is an ordinary reply written by
    // the device side.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->status, 502) << c.name;
    EXPECT_EQ(got->headers.get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    // The client's own error text follows the prefix in the second case, so only the start is
    // compared.
    EXPECT_TRUE(got->body.starts_with(c.bodyStart)) << c.name << ": " << got->body;
  }
}

TEST(TunnelForward, StreamedReplyArrivesPieceByPiece) {
  FakeHttpServer target;
  // The stall holds the second event back until `release()` is called, so the reply stays
  // unfinished while the first event is read.
  target.on("GET", "/events", Reply(200).header("Content-Type", "text/event-stream").chunk("data: one\n\n").stall().chunk("data: two\n\n"));
  PipeTunnel tunnel(fixedTarget(target.url()));
  Context ctx;
  auto reply = tunnel.tripper->roundTrip(ctx.withTimeout(std::chrono::seconds(20)), get("/events"));
  ASSERT_TRUE(reply) << reply.error().message();
  char buf[64];
  std::string first;
  // The first event is 11 bytes: nine of text and two newlines. A read may return fewer, so the
  // pieces are gathered until all have come.
  while (first.size() < 11) {
    auto n = (*reply)->read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    first.append(buf, *n);
  }
  // The first event is through while the target still holds the second.
  EXPECT_EQ(first, "data: one\n\n");
  // Must come before `readAll`, which would otherwise wait for an event that the target is still
  // holding.
  target.release();
  auto rest = (*reply)->readAll();
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "data: two\n\n");
}

// A hung target: the caller that gives up cancels the local request, and streams beyond
// the cap are answered at once.
TEST(TunnelForward, HungTargetsAreCappedAndCancelledWhenTheCallerLeaves) {
  FakeHttpServer target;
  std::atomic<int> entered{0};
  std::atomic<int> cancelled{0};
  target.on("GET", "/hang", [&](net::Request& req, net::ResponseWriter& w) {
    ++entered;  // before the head leaves, so the caller that has the head sees it counted
    w.writeHeader(200);
    (void)w.write("started");
    (void)w.flush();
    // True only if the context ended within the 20 s, so a handler that merely ran out its wait is
    // not counted as cancelled.
    if (req.ctx.waitFor(std::chrono::seconds(20))) ++cancelled;
  });
  auto opts = testing::quietServe();
  opts.maxInFlightStreams = 2;
  PipeTunnel tunnel(fixedTarget(target.url()), opts);
  Context ctx;
  // Holding both replies open keeps their streams in flight, which fills the cap of 2 before the
  // third request is sent.
  std::vector<std::unique_ptr<net::Response>> held;
  for (int i = 0; i < 2; ++i) {
    auto reply = tunnel.tripper->roundTrip(ctx, get("/hang"));
    ASSERT_TRUE(reply) << reply.error().message();
    held.push_back(std::move(*reply));
  }
  auto busy = fetch(*tunnel.tripper, get("/hang"));
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "tunnel busy: too many requests in flight");
  // Still 2, because the third request was answered on the device side and never reached the
  // target.
  EXPECT_EQ(entered.load(), 2);
  // Closing the replies unread resets their streams: the device cancels both requests.
  held.clear();
  // The cancellation reaches the target's handlers on other threads, so the count is polled every
  // 10 ms, for about ten seconds at most.
  for (int i = 0; i < 1000 && cancelled.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cancelled.load(), 2);
  // Room again.
  target.on("GET", "/after", Reply(200).body("ok"));
  // Getting `ok` instead of the busy text shows that the cancelled streams no longer count towards
  // the cap.
  auto after = fetch(*tunnel.tripper, get("/after"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "ok");
}

TEST(TunnelForward, EndingTheDeviceSideEndsServeAndTheSession) {
  FakeHttpServer target;
  PipeTunnel tunnel(fixedTarget(target.url()));
  tunnel.stop();
  // Being stopped counts as an error result of serving, not as a success.
  EXPECT_FALSE(tunnel.served);
  // The control side's session has to end as well, and gets up to ten seconds to do so.
  EXPECT_TRUE(tunnel.controlSide->done().waitFor(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace cv::tunnel
