// The pieces every hosted server shares: bearer auth, JSON replies, pinned listening and
// clients, the heartbeat.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/manual_clock.hpp"
#include "hosted/auth.hpp"
#include "hosted/heartbeat.hpp"
#include "hosted/pinned.hpp"
#include "hosted/reply.hpp"
#include "testing/captured_log.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/raw_conn.hpp"
#include "testing/serving_thread.hpp"
#include "testing/case_name.hpp"

namespace cv::hosted {

using net::ClientRequest;
using net::Request;
using net::ResponseWriter;
using net::Server;

namespace {

using cv::testing::PrintTo;  // prints each table case by its name

using cv::testing::RawConn;
using cv::testing::ServingThread;
using namespace std::chrono_literals;

// One exchange on a fresh connection; returns the raw reply.
std::string exchange(int port, const std::string& request) {
  // Reading goes on until the peer closes or 10 s pass, so requests should carry "Connection:
  // close".
  RawConn c(port);
  if (!c.send(request)) return "send failed";
  c.readUntilClosed(10s);
  return c.received();
}

// Returns what follows the first blank line. A reply without one gives an empty string, just as an
// empty body does.
std::string bodyOf(const std::string& reply) {
  auto pos = reply.find("\r\n\r\n");
  return pos == std::string::npos ? "" : reply.substr(pos + 4);
}

// ---------------------------------------------------------------------------------------

class TokenTable final : public AuthValidator {
 public:
  // Knows two users so that the table can tell a token that is refused from a valid one that
  // belongs to somebody else.
  Result<std::string> validate(const Context&, const std::string& token) override {
    if (token == "owner-token") return std::string("u-owner");
    if (token == "other-token") return std::string("u-other");
    return fail("invalid token");
  }
};

struct AuthCase {
  const char* name;
  const char* path;
  const char* authorization;  // nullptr: no header
  int status;
};

void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class WithAuth : public ::testing::TestWithParam<AuthCase> {};

// Sends one raw request per table row through withAuth on a real server. The inner handler echoes
// the attached user, so a 200 also shows whose identity reached it.
TEST_P(WithAuth, AnswersByTheTable) {
  AuthOptions opts;
  opts.userId = "u-owner";
  auto handler = withAuth(std::make_shared<TokenTable>(), opts, [](Request& req, ResponseWriter& w) {
    // The attachment is null when the request passed without a token check, which the reply shows
    // as "(none)".
    const auto* user = req.attachment<AuthenticatedUser>();
    (void)w.write("passed user=" + (user ? user->id : std::string("(none)")));
  });
  auto server = Server::listen("127.0.0.1", 0, {}, handler);
  ASSERT_TRUE(server.has_value());
  ServingThread serving(std::move(*server));
  const auto& tc = GetParam();
  std::string request = std::string("GET ") + tc.path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  // A null authorization sends no header at all, which is a different case from a header with an
  // empty token.
  if (tc.authorization) request += std::string("Authorization: ") + tc.authorization + "\r\n";
  std::string reply = exchange(serving.server->port(), request + "\r\n");
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(tc.status) + " ")) << reply;
  // The 403 for another user carries the same "unauthorized" body as the 401s, so only the status
  // tells them apart.
  if (tc.status != 200) {
    EXPECT_EQ(bodyOf(reply), "{\"error\":\"unauthorized\"}\n");
    EXPECT_NE(reply.find("Content-Type: application/json\r\n"), std::string::npos);
  } else if (std::string(tc.path) == "/v1/health") {
    EXPECT_EQ(bodyOf(reply), "passed user=(none)");  // the open path checks no token
  } else {
    EXPECT_EQ(bodyOf(reply), "passed user=u-owner");
  }
}

// The rows around Owner each spoil one thing: the scheme, its letter case, the space or the token.
// OtherUser alone expects 403, because its token is valid but yields u-other instead of
// opts.userId. HealthSubpathIsNotOpen shows that the open path is matched whole and not as a
// prefix.
INSTANTIATE_TEST_SUITE_P(
    Table, WithAuth,
    ::testing::Values(AuthCase{"HealthIsOpen", "/v1/health", nullptr, 200},
                      AuthCase{"NoHeader", "/v1/models", nullptr, 401},
                      AuthCase{"BearerWithoutSpace", "/v1/models", "Bearer", 401},
                      AuthCase{"OtherScheme", "/v1/models", "Basic owner-token", 401},
                      AuthCase{"LowerCaseScheme", "/v1/models", "bearer owner-token", 401},
                      AuthCase{"EmptyToken", "/v1/models", "Bearer ", 401},
                      AuthCase{"RejectedToken", "/v1/models", "Bearer nope", 401},
                      AuthCase{"OtherUser", "/v1/models", "Bearer other-token", 403},
                      AuthCase{"HealthSubpathIsNotOpen", "/v1/health/x", nullptr, 401},
                      AuthCase{"Owner", "/v1/models", "Bearer owner-token", 200}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------

TEST(WriteJSON, EscapesHtmlAndEndsWithALineEnd) {
  auto server = Server::listen("127.0.0.1", 0, {}, [](Request& req, ResponseWriter& w) {
    if (req.path == "/err") {
      writeErr(w, 502, "upstream <down> & out");
      return;
    }
    // An ordered object keeps insertion order, so "z" must come out before "a"; a plain json
    // object would sort the keys and put "a" first.
    nlohmann::ordered_json v;
    v["z"] = "<script>a && b</script>";
    v["a"] = 1;
    writeJSON(w, 201, v);
  });
  ASSERT_TRUE(server.has_value());
  ServingThread serving(std::move(*server));
  // Any path other than /err reaches the 201 branch, so "/v" has no meaning of its own.
  std::string reply = exchange(serving.server->port(), "GET /v HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 201 Created\r\n")) << reply;
  EXPECT_NE(reply.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(reply), "{\"z\":\"\\u003cscript\\u003ea \\u0026\\u0026 b\\u003c/script\\u003e\",\"a\":1}\n");

  reply = exchange(serving.server->port(), "GET /err HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 502 ")) << reply;
  EXPECT_EQ(bodyOf(reply), "{\"error\":\"upstream \\u003cdown\\u003e \\u0026 out\"}\n");
}

// ---------------------------------------------------------------------------------------

TEST(ListenPinned, FallsBackToAFreePortWhenThePinnedOneIsTaken) {
  auto occupant = Server::listen("0.0.0.0", 0, {}, [](Request&, ResponseWriter&) {});
  ASSERT_TRUE(occupant.has_value());
  int taken = (*occupant)->port();

  testing::CapturedLog logs;
  PinnedListen how;
  how.pinnedPort = taken;
  how.tag = "[ai]";
  auto s = listenPinned(how, {}, [](Request&, ResponseWriter& w) { (void)w.write("fallback"); });
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_NE((*s)->port(), taken);
  EXPECT_GT((*s)->port(), 0);
  auto lines = logs.lines();
  // One line means that only the fallback was logged: onlineFingerprint is empty, so no "online"
  // line follows.
  ASSERT_EQ(lines.size(), 1u);
  // The expected text stops after "bind: " because the rest is the system's own wording, which
  // differs between platforms.
  std::string expected = "[ai] pinned port " + std::to_string(taken) + " unavailable (listen tcp 0.0.0.0:" +
                         std::to_string(taken) + ": bind: ";
  EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(") — falling back to ephemeral")) << lines[0];

  // The fallback really serves.
  ServingThread serving(std::move(*s));
  EXPECT_EQ(bodyOf(exchange(serving.server->port(), "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")),
            "fallback");
}

TEST(ListenPinned, UsesThePinnedPortWhenFreeAndReportsAFailedFallback) {
  int freePort;
  {
    // Port 0 lets the system choose a free port. Leaving the block destroys the probe, which gives
    // the port up for the pinned listen to use.
    auto probe = Server::listen("127.0.0.1", 0, {}, [](Request&, ResponseWriter&) {});
    ASSERT_TRUE(probe.has_value());
    freePort = (*probe)->port();
  }
  PinnedListen how;
  how.host = "127.0.0.1";
  how.pinnedPort = freePort;
  how.tag = "[storage]";
  auto s = listenPinned(how, {}, [](Request&, ResponseWriter&) {});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ((*s)->port(), freePort);

  // An address this machine does not have: both tries fail.
  testing::CapturedLog logs;
  how.host = "192.0.2.1";
  how.tag = "[a2a-gateway]";
  how.fallbackWords = "ephemeral";
  auto bad = listenPinned(how, {}, [](Request&, ResponseWriter&) {});
  ASSERT_FALSE(bad.has_value());
  // Port 0 in the message shows that the error returned is the fallback's; the pinned port's own
  // error appears only in the log.
  EXPECT_TRUE(bad.error().message().starts_with("listen: listen tcp 192.0.2.1:0: bind: ")) << bad.error().message();
  // The failed fallback is returned to the caller and not logged, so the count stays at one.
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].ends_with(") — ephemeral")) << logs.lines()[0];
}

// ---------------------------------------------------------------------------------------

class Heartbeat : public ::testing::Test {
 protected:
  // Runs the loop on its own thread with a manual clock; the test drives time.
  void start(std::function<Status(int call)> outcome) {
    // The outcome is captured by value because start() returns while the loop is still running,
    // and a reference to its parameter would dangle.
    loop = std::async(std::launch::async, [this, outcome] {
      heartbeatLoop(ctx, 60s, "[ai]", [&, outcome](const Context&) {
        // Counts before asking for the outcome, so the first report is call 1.
        int call = ++calls;
        return outcome(call);
      }, clock);
    });
  }
  void TearDown() override {
    ctx.cancel();
    // wait_for leaves the future valid, so this also works after a test that has already waited
    // for the loop to end.
    if (loop.valid()) ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  }
  // Waits until the loop sleeps for its next tick.
  void waitUntilSleeping() { ASSERT_TRUE(clock.waitForTimers(1)); }

  ManualClock clock;
  Context ctx;
  std::atomic<int> calls{0};
  // Declared last and therefore destroyed first. A future from std::async blocks in its destructor
  // until the thread ends, so the clock, context and counter outlive the loop that uses them.
  std::future<void> loop;
};

// Traces the 60 s interval: one report at 0 s, still one at 59 s, two at 60 s and three at 120 s.
// Waiting for the loop to sleep again after a tick lets its report finish before the count is
// read.
TEST_F(Heartbeat, ReportsAtOnceThenOnEveryTick) {
  start([](int) { return ok(); });
  waitUntilSleeping();
  EXPECT_EQ(calls, 1);
  clock.advance(59s);
  EXPECT_EQ(calls, 1);
  clock.advance(1s);
  waitUntilSleeping();
  EXPECT_EQ(calls, 2);
  clock.advance(60s);
  waitUntilSleeping();
  EXPECT_EQ(calls, 3);
}

TEST_F(Heartbeat, FailureIsLoggedAndWaitsForTheNextTick) {
  testing::CapturedLog logs;
  start([](int call) -> Status {
    // Only the first call fails, so the second tick shows that the loop survives a failure.
    if (call == 1) return fail("ai-status HTTP 500: oops");
    return ok();
  });
  waitUntilSleeping();
  EXPECT_EQ(calls, 1);  // no retry before the tick
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[ai] heartbeat: ai-status HTTP 500: oops")) << lines[0];
  clock.advance(60s);
  waitUntilSleeping();
  EXPECT_EQ(calls, 2);
  // Still the one line from the failure, so the successful second report logged nothing.
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(Heartbeat, StopsWhenTheContextEnds) {
  start([](int) { return ok(); });
  waitUntilSleeping();
  ctx.cancel();
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  // Ten minutes would cover ten ticks; the count stays at 1 because the loop has already returned.
  clock.advance(10min);
  EXPECT_EQ(calls, 1);
  // The timer the loop was sleeping on must be gone as well, not merely ignored.
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(HeartbeatWithoutReporter, ReturnsAtOnce) {
  ManualClock clock;
  Context ctx;
  // Called on the test's own thread: nothing cancels ctx or advances the clock, so a loop that
  // went to sleep here would hang the test.
  heartbeatLoop(ctx, 60s, "[ai]", nullptr, clock);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

// ---------------------------------------------------------------------------------------

TEST(PinnedClient, TrustsExactlyTheFingerprint) {
  testing::FakeHttpServer::Options opts;
  opts.tls = true;
  testing::FakeHttpServer peer(opts);
  peer.on("GET", "/v1/health", testing::Reply(200).body("ok"));
  std::string upper = peer.fingerprint();
  // Upper-casing the fingerprint checks that pinnedClient accepts either letter case. The cast is
  // needed because toupper is undefined for negative char values.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));

  auto good = pinnedClient(upper);
  EXPECT_EQ(good->options().tlsHandshakeTimeout, std::chrono::seconds(5));
  auto r = good->fetch(Context(), ClientRequest{.url = peer.url() + "/v1/health"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");

  std::string wrong = peer.fingerprint();
  // Changes one hex digit and always to a different one: "0" becomes "1", anything else becomes
  // "0". The length stays right, so only the value can fail the match.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  auto bad = pinnedClient(wrong)->fetch(Context(), ClientRequest{.url = peer.url() + "/v1/health"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is(net::errFingerprintMismatch())) << bad.error().message();
  // The single request counted is the one from the good client above.
  EXPECT_EQ(peer.count("GET", "/v1/health"), 1u) << "no request may reach a server that failed the pin";
}

}  // namespace
}  // namespace cv::hosted
