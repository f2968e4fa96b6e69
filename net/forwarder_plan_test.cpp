// What a forward plan asks of the forwarding server beyond passing a request on, against
// real upstreams on loopback: TLS towards the upstream, rewritten fields and bodies, bodies
// read whole for the selector, time limits, and a watcher that follows the reply or gives
// the request back to the handler.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "base/integer_text.hpp"
#include "net/client.hpp"
#include "net/dial.hpp"
#include "net/live_server_test_util.hpp"
#include "net/script_server_test_util.hpp"
#include "net/streamed_reply_test_util.hpp"
#include "testing/case_name.hpp"
#include "testing/raw_conn.hpp"

namespace cv::net {
namespace {

using namespace std::chrono_literals;
using cv::testing::PrintTo;  // prints each table case by its name
using cv::testing::RawConn;
using testpeer::makeTestCert;
using testpeer::PeerConn;
using testpeer::ScriptServer;
using testpeer::TestCert;
using testserver::LiveServer;
using teststream::expectStreamedPieceByPiece;

// It also bounds the waits inside the upstream scripts, so something that never comes ends in a
// failed check instead of a hung run.
constexpr auto kWait = 10s;  // the longest any single step of a test waits

// ---- the upstream ----

// One request as the upstream received it.
struct Received {
  std::string path;
  Headers fields;  // as sent, repeated names kept
  std::string body;
};

// Takes the path from between the first two spaces of the request line: in "GET /plain HTTP/1.1"
// they stand at 3 and 10, so six characters from 4 on. The head must be whole, with every line
// ended by CRLF.
Received parseRequestHead(const std::string& head) {
  Received r;
  size_t lineEnd = head.find("\r\n");
  std::string_view line(head.data(), lineEnd);
  size_t pathStart = line.find(' ') + 1;
  r.path = std::string(line.substr(pathStart, line.find(' ', pathStart) - pathStart));
  // Starts just past the request line's CRLF and takes one field a turn. The empty line that
  // closes a head has its CRLF right at `at`, which ends the loop.
  for (size_t at = lineEnd + 2; at < head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == at || end == std::string::npos) break;
    std::string_view field(head.data() + at, end - at);
    size_t colon = field.find(':');
    // Skips the colon and the single space after it, so "Host: t" with its colon at 4 gives the
    // value from 6 on. add() rather than set(), so that a field sent twice stays visible to the
    // tests.
    r.fields.add(field.substr(0, colon), field.substr(colon + 2));
    at = end + 2;
  }
  return r;
}

// An upstream (over TLS with a certificate) that reads each request with its body, keeps
// it, and answers it by `answer`; an answer that returns false ends the connection.
class RecordingUpstream {
 public:
  using Answer = std::function<bool(PeerConn&, const Received&)>;
  // The server's callback holds `this`, so the object has to stay where it was built; a test that
  // needs one only sometimes builds it in place inside an optional.
  explicit RecordingUpstream(Answer answer, std::optional<TestCert> tls = std::nullopt)
      : answer_(std::move(answer)), server_([this](PeerConn& c) { serve(c); }, std::move(tls)) {}

  int port() const { return server_.port(); }
  const ScriptServer& server() const { return server_; }
  // Returns a copy made under the lock, since connections may still add requests while the test
  // looks at the result.
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  // Serves one connection, request after request, until readHead() comes back empty or the answer
  // returns false. Staying in the loop is what lets a test see several requests on one upstream
  // connection.
  void serve(PeerConn& c) {
    for (;;) {
      std::string head = c.readHead();
      if (head.empty()) return;
      Received r = parseRequestHead(head);
      // Only a Content-Length above zero makes it read a body. The body has to be taken off the
      // connection here, or its bytes would be read as the next request's head.
      if (auto length = parseInt64(r.fields.get("Content-Length")); length && *length > 0)
        r.body = c.readExactly(static_cast<size_t>(*length));
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer goes out, so a test that has its reply finds the request in
        // received() without waiting.
        received_.push_back(r);
      }
      if (!answer_(c, r)) return;
    }
  }

  mutable std::mutex mu_;  // guards received_
  std::vector<Received> received_;
  Answer answer_;
  ScriptServer server_;  // last: its connections end before the rest goes
};

// Counts the length from the body itself, so the reply is whole by its own framing and the
// connection can carry another: a body of "ok" goes out with Content-Length 2.
std::string lengthReply(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

constexpr std::string_view kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// The chunk of size zero and the empty line after it end a chunked body; until they arrive the
// reply is not complete, even when all of its data has come.
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Writes the size in hexadecimal, as chunked framing asks: the 11 bytes of "data: one\n\n" go out
// under "b". An empty piece would come out as "0\r\n\r\n", the same bytes as kLastChunk, and end
// the body early.
std::string chunk(std::string_view piece) {
  return fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
}

// A port nobody listens on (any more).
int closedPort() {
  // Running a server for a moment yields a port number that was really usable; the server is
  // destroyed as the function returns, after the number was read.
  LiveServer gone([](Request&, ResponseWriter&) {});
  return gone.port();
}

// Bytes whose order shows: "0123456789" repeated.
std::string digits(size_t n) {
  // digits(9) is "012345678". Pieces that are swapped or damaged break the pattern; a lost run of
  // exactly ten bytes would not, so the tests compare the length too.
  std::string s(n, '0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
  return s;
}

// ---- the forwarding server ----

// What a watcher puts on a request it gives back.
struct GiveBackMark {
  // The watcher writes its reason here and PlanHop's handler puts it into the reply, so the
  // client's body tells which way the request came back.
  std::string why;
};

// A forwarding server with the test's selector. It notes the client address of every
// request offered to the selector; its handler answers with the body it got and the mark
// of a request given back.
struct PlanHop {
  // The selector and the handler given to the server both hold `this`, and the server may call
  // them as soon as it runs; choose_ and the mutex are therefore declared, and so built, ahead of
  // proxy. With the default bodyLimit of 0 the selector sees heads only.
  explicit PlanHop(ForwardSelector choose, size_t bodyLimit = 0)
      : choose_(std::move(choose)), proxy(handler(), options(bodyLimit)) {}

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(proxy.port()) + path;
  }
  // One entry for each request offered, in order. Two equal entries mean that both requests came
  // over the same client connection.
  std::vector<std::string> offeredFrom() const {
    std::lock_guard lock(mu_);
    return offeredFrom_;
  }
  // Shared by the handler and the expected values, so a change of the wording cannot make them
  // differ.
  static std::string handlerReply(std::string_view body, std::string_view mark) {
    return fmt::format("handler got {} marked {}", body, mark);
  }

  // Counts the requests that reached the handler. It is atomic because the server's threads add to
  // it while the test reads it; a 0 at the end of a test shows that everything was forwarded.
  std::atomic<int> handled{0};

 private:
  ServerOptions options(size_t bodyLimit) {
    ServerOptions opts;
    // The largest request body that is read whole before the selector is asked; a body of exactly
    // this size still counts as within it.
    opts.forwardBodyLimit = bodyLimit;
    opts.forward = [this](const Request& head) {
      {
        // This block ends before choose_ is called, so the test's selector never runs under mu_
        // and may take locks of its own.
        std::lock_guard lock(mu_);
        offeredFrom_.push_back(head.remoteAddr);
      }
      return choose_(head);
    };
    return opts;
  }
  Handler handler() {
    return [this](Request& req, ResponseWriter& w) {
      ++handled;
      // Reads the body to its end, which shows whether a request that was read ahead or given back
      // still has all of its bytes.
      auto body = readAll(*req.body);
      // Null unless a watcher attached a mark while giving the request back; the reply then says
      // "none".
      const auto* mark = req.attachment<GiveBackMark>();
      (void)w.write(handlerReply(body ? *body : "(unreadable)", mark ? mark->why : "none"));
    };
  }

  mutable std::mutex mu_;  // guards offeredFrom_
  std::vector<std::string> offeredFrom_;
  ForwardSelector choose_;

 public:
  LiveServer proxy;  // last: it stops before what its selector and handler use goes
};

// The least a plan needs: where to connect, the client's target unchanged, and a Host of its own
// that a test can tell from the client's. TLS, fields, body, timeout and watcher stay at their
// defaults for the test to set.
ForwardPlan planTo(int port, const Request& head) {
  ForwardPlan p;
  p.host = "127.0.0.1";
  p.port = port;
  p.target = head.target;
  p.hostField = "upstream.test";
  return p;
}

ClientRequest request(std::string method, std::string url, std::string body = "") {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// Each call gets a fresh limit of kWait, so a slow early request takes no time away from a later
// one.
Result<Client::Full> get(Client& client, const std::string& url) {
  return client.fetch(Context().withTimeout(kWait), request("GET", url));
}

// ---- TLS towards the upstream ----

enum class TrustKind {
  kRightPin,
  kWrongPin,
  kRootAndName,     // the upstream's certificate as an extra root, its DNS name checked
  kRootAndAddress,  // the same, with no name: the address is checked
  kRootWrongName,
  kSystemRootsOnly,
};

struct TrustCase {
  const char* name;
  TrustKind kind;
  // When true, all rounds must be answered by the upstream; when false, the first request must end
  // in a 502 with nothing sent to the upstream.
  bool serves;
};

struct PlanTrust {
  std::shared_ptr<TlsTrust> trust;
  std::string name;
};

// Turns a kind into the three inputs of a trust decision: a pinned fingerprint, extra roots in
// PEM, and the name to check. Each case fills in only what it is about and leaves the others
// empty.
Result<PlanTrust> planTrust(TrustKind kind, const TestCert& cert) {
  std::string pin, roots, name;
  switch (kind) {
    case TrustKind::kRightPin: pin = cert.fingerprint; break;
    // The pin of a second certificate made on the spot: well formed, but of a key the upstream
    // does not hold.
    case TrustKind::kWrongPin: pin = makeTestCert({"127.0.0.1"}).fingerprint; break;
    case TrustKind::kRootAndName: roots = cert.certPem, name = "upstream.test"; break;
    case TrustKind::kRootAndAddress: roots = cert.certPem; break;
    case TrustKind::kRootWrongName: roots = cert.certPem, name = "other.test"; break;
    // Gives no pin and no extra root, so the test's own certificate has no issuer that the trust
    // knows; the name alone would have matched.
    case TrustKind::kSystemRootsOnly: name = "upstream.test"; break;
  }
  auto trust = TlsTrust::make(pin, roots);
  if (!trust) return fail(trust.error());
  return PlanTrust{*trust, name};
}

class ForwardTls : public ::testing::TestWithParam<TrustCase> {};

// The trust decides before a request byte goes out; one that holds serves reply after reply,
// whole, chunked or streamed, over a single upstream connection.
TEST_P(ForwardTls, TheTrustDecidesAndOneConnectionServesMany) {
  const TrustCase& c = GetParam();
  constexpr int kRounds = 3;
  // One signal for each round, on which the upstream waits before it sends the second piece of
  // that round's stream. Declared before `up`, so it outlives the connections that use it.
  std::vector<Context> streamSeen(kRounds);
  // The certificate carries both an address and a DNS name, so the same one can satisfy the check
  // by address and the check by name.
  TestCert cert = makeTestCert({"127.0.0.1"}, {"upstream.test"});
  RecordingUpstream up(
      [&](PeerConn& conn, const Received& r) {
        if (r.path == "/plain") return conn.write(lengthReply(200, "plain body"));
        if (r.path == "/chunked")
          return conn.write(std::string(kChunkedHead) + chunk("chunk one, ") + chunk("chunk two") +
                            std::string(kLastChunk));
        auto round = parseInt64(std::string_view(r.path).substr(std::string_view("/stream/").size()));
        // The number indexes streamSeen, so "/stream/2" is the last one accepted; anything else
        // ends the connection without a reply.
        if (!r.path.starts_with("/stream/") || !round || *round < 0 || *round >= kRounds) return false;
        // The first piece goes out alone and the second is held until the round's signal or kWait.
        // A forwarder that gathered the whole reply before passing it on would leave the client
        // without the first piece in the meantime.
        if (!conn.write(std::string(kChunkedHead) + chunk("data: one\n\n"))) return false;
        (void)streamSeen[*round].waitFor(kWait);
        return conn.write(chunk("data: two\n\n") + std::string(kLastChunk));
      },
      cert);
  auto trust = planTrust(c.kind, cert);
  ASSERT_TRUE(trust) << trust.error().message();
  PlanHop hop([&](const Request& head) -> std::optional<ForwardPlan> {
    ForwardPlan p = planTo(up.port(), head);
    p.tls = trust->trust;
    p.tlsName = trust->name;
    return p;
  });
  Client client;

  if (!c.serves) {
    auto res = get(client, hop.url("/plain"));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 502);
    // A 502 could also follow a failure after the request was sent. Zero bytes received shows that
    // the refusal came before it.
    EXPECT_EQ(up.server().bytesReceived(), 0u) << "a request byte reached an upstream the trust refused";
    return;
  }
  for (int round = 0; round < kRounds; ++round) {
    auto plain = get(client, hop.url("/plain"));
    ASSERT_TRUE(plain) << round << ": " << plain.error().message();
    EXPECT_EQ(plain->status, 200) << round;
    EXPECT_EQ(plain->body, "plain body") << round;
    auto chunked = get(client, hop.url("/chunked"));
    ASSERT_TRUE(chunked) << round << ": " << chunked.error().message();
    EXPECT_EQ(chunked->body, "chunk one, chunk two") << round;
    expectStreamedPieceByPiece(client, hop.url("/stream/" + std::to_string(round)), streamSeen[round]);
  }
  // Three rounds of a plain, a chunked and a streamed request make nine.
  EXPECT_EQ(up.received().size(), 3u * kRounds);
  // Nine requests over one connection and one handshake show that the forwarder found the exact
  // end of each kind of reply and kept the connection for the next.
  EXPECT_EQ(up.server().connections(), 1);
  EXPECT_EQ(up.server().handshakes(), 1);
  EXPECT_EQ(hop.handled.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Trusts, ForwardTls,
    ::testing::Values(TrustCase{"RightPinServes", TrustKind::kRightPin, true},
                      TrustCase{"WrongPinIsABadGateway", TrustKind::kWrongPin, false},
                      TrustCase{"ExtraRootAndNameServe", TrustKind::kRootAndName, true},
                      TrustCase{"ExtraRootAndAddressServe", TrustKind::kRootAndAddress, true},
                      TrustCase{"WrongNameIsABadGateway", TrustKind::kRootWrongName, false},
                      TrustCase{"UnknownIssuerIsABadGateway", TrustKind::kSystemRootsOnly, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A kept connection serves only plans that trust the upstream the same way: one verified by
// a pin or under one name is not lent to a plan with another pin or name.
TEST(ForwardTlsPool, AKeptConnectionIsNotLentToAnotherTrustOrName) {
  TestCert cert = makeTestCert({"127.0.0.1"}, {"upstream.test"});
  RecordingUpstream up([](PeerConn& conn, const Received& r) { return conn.write(lengthReply(200, r.path)); },
                       cert);
  auto rightPin = planTrust(TrustKind::kRightPin, cert);
  auto wrongPin = planTrust(TrustKind::kWrongPin, cert);
  auto roots = planTrust(TrustKind::kRootAndName, cert);
  ASSERT_TRUE(rightPin && wrongPin && roots);
  PlanHop hop([&](const Request& head) -> std::optional<ForwardPlan> {
    ForwardPlan p = planTo(up.port(), head);
    // Paths that start with "/pin" choose between the two pins, all others use the extra root;
    // "/name-wrong" differs from "/name-right" only in the name set below.
    const PlanTrust& t = head.path.starts_with("/pin") ? (head.path == "/pin-wrong" ? *wrongPin : *rightPin) : *roots;
    p.tls = t.trust;
    p.tlsName = head.path == "/name-wrong" ? "other.test" : t.name;
    return p;
  });
  Client client;
  // The order matters: each refused step comes right after one that succeeded and may have left a
  // connection to the same host and port. If that were lent out, the refused step would get a 200.
  const std::pair<const char*, int> steps[] = {
      {"/pin-right", 200}, {"/pin-wrong", 502}, {"/name-right", 200}, {"/name-wrong", 502}, {"/pin-right", 200},
  };
  for (const auto& [path, status] : steps) {
    auto res = get(client, hop.url(path));
    ASSERT_TRUE(res) << path << ": " << res.error().message();
    EXPECT_EQ(res->status, status) << path;
  }
  std::vector<std::string> paths;
  for (const auto& r : up.received()) paths.push_back(r.path);
  // The refused requests must be absent here as well, since a 502 by itself does not show that the
  // upstream never saw them.
  EXPECT_EQ(paths, (std::vector<std::string>{"/pin-right", "/name-right", "/pin-right"}));
}

// ---- fields and body sent upstream ----

struct RewriteCase {
  const char* name = "";
  const char* method = "GET";
  std::string clientBody = {};
  std::vector<std::pair<std::string, std::string>> clientFields = {};
  std::vector<std::pair<std::string, std::string>> setFields = {};
  bool dropClientFields = false;
  // No value leaves the client's body as it is; a value replaces it, even one of no bytes, which
  // has to arrive with Content-Length 0.
  std::optional<std::string> body = {};
  // At the upstream: fields present exactly once with these values, fields absent, and,
  // when set, every field name in order.
  std::vector<std::pair<std::string, std::string>> once = {};
  std::vector<std::string> absent = {};
  std::optional<std::vector<std::string>> allNames = {};
  // Compared in every case, so a case that leaves it out also checks that no body arrived.
  std::string upstreamBody = {};
};

class ForwardRewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(ForwardRewrite, TheUpstreamGetsWhatThePlanSays) {
  const RewriteCase& c = GetParam();
  RecordingUpstream up([](PeerConn& conn, const Received&) { return conn.write(lengthReply(200, "ok")); });
  PlanHop hop(
      [&](const Request& head) -> std::optional<ForwardPlan> {
        ForwardPlan p = planTo(up.port(), head);
        // These go through set() on the plan, whereas the client's own fields are added to the
        // request below; the two meet only in the forwarder.
        for (const auto& [name, value] : c.setFields) p.setFields.set(name, value);
        p.dropClientFields = c.dropClientFields;
        p.body = c.body;
        return p;
      },
      1024);
  ClientRequest req;
  req.method = c.method;
  req.url = hop.url("/rewrite");
  req.body = c.clientBody;
  for (const auto& [name, value] : c.clientFields) req.headers.add(name, value);
  Client client;
  auto res = client.fetch(Context().withTimeout(kWait), std::move(req));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  auto received = up.received();
  // Stops the test unless exactly one request arrived, as front() below needs one and a second
  // would mean that the request was sent twice.
  ASSERT_EQ(received.size(), 1u);
  const Received& r = received.front();
  // Compares the whole list of values, so a client's field that survives next to the plan's fails
  // the case even though the right value is there.
  for (const auto& [name, value] : c.once)
    EXPECT_EQ(r.fields.values(name), std::vector<std::string>{value}) << name;
  for (const auto& name : c.absent) EXPECT_FALSE(r.fields.has(name)) << name;
  if (c.allNames) {
    std::vector<std::string> names;
    // The entries keep the order they were sent in, so one comparison catches a missing field, a
    // misplaced one, and one that the forwarder added on its own.
    for (const auto& [name, value] : r.fields.entries()) names.push_back(name);
    EXPECT_EQ(names, *c.allNames);
  }
  EXPECT_EQ(r.body, c.upstreamBody);
  EXPECT_EQ(hop.handled.load(), 0);
}

// In the case with the longer body the client sends 5 bytes and the plan's text has 20, so the
// length must be counted again. In the framing case the plan asks for 999 and chunked, yet the
// upstream must see the 3 of "abc".
INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardRewrite,
    ::testing::Values(
        RewriteCase{.name = "SetFieldsTakeThePlaceOfTheClients",
                    .method = "GET",
                    .clientFields = {{"x-tenant", "from-client"}, {"X-Keep", "1"}},
                    .setFields = {{"X-Tenant", "from-plan"}, {"Authorization", "Bearer upstream-key"}},
                    .once = {{"X-Tenant", "from-plan"},
                             {"Authorization", "Bearer upstream-key"},
                             {"X-Keep", "1"},
                             {"X-Forwarded-For", "127.0.0.1"},
                             {"Host", "upstream.test"}},
                    .absent = {"Content-Length"}},
        RewriteCase{.name = "DroppedClientFieldsLeaveOnlyThePlans",
                    .method = "POST",
                    .clientBody = "abc",
                    .clientFields = {{"Cookie", "c=1"}, {"X-Keep", "1"}},
                    .setFields = {{"X-Set", "1"}},
                    .dropClientFields = true,
                    .once = {{"X-Set", "1"}, {"Content-Length", "3"}},
                    .allNames = std::vector<std::string>{"Host", "X-Set", "Content-Length"},
                    .upstreamBody = "abc"},
        RewriteCase{.name = "ANewBodyGoesWithItsLength",
                    .method = "POST",
                    .clientBody = "short",
                    .body = "a longer replacement",
                    .once = {{"Content-Length", "20"}},
                    .upstreamBody = "a longer replacement"},
        RewriteCase{.name = "AnEmptyNewBodyIsSentAsEmpty",
                    .method = "POST",
                    .clientBody = "abc",
                    .body = "",
                    .once = {{"Content-Length", "0"}},
                    .upstreamBody = ""},
        RewriteCase{.name = "ANewBodyOnARequestWithout",
                    .method = "GET",
                    .body = "q=1",
                    .once = {{"Content-Length", "3"}},
                    .upstreamBody = "q=1"},
        RewriteCase{.name = "FramingStaysTheForwarders",
                    .method = "POST",
                    .clientBody = "abc",
                    .setFields = {{"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}, {"Host", "x.test"}},
                    .once = {{"Content-Length", "3"}, {"Host", "upstream.test"}},
                    .absent = {"Transfer-Encoding"},
                    .upstreamBody = "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

// A plan's new body needs the client's read whole first: without, the handler serves.
TEST(ForwardRewrite, ANewBodyForABodyNotReadWholeGoesToTheHandler) {
  // The limit is 8 and the body has 9 bytes, one too many to be read ahead. The handler must still
  // get all nine, and unmarked, since no watcher gave the request back.
  RecordingUpstream up([](PeerConn& conn, const Received&) { return conn.write(lengthReply(200, "ok")); });
  PlanHop hop(
      [&](const Request& head) -> std::optional<ForwardPlan> {
        ForwardPlan p = planTo(up.port(), head);
        p.body = "new";
        return p;
      },
      8);
  Client client;
  auto res = client.fetch(Context().withTimeout(kWait), request("POST", hop.url("/x"), digits(9)));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, PlanHop::handlerReply(digits(9), "none"));
  EXPECT_TRUE(up.received().empty());
}

// ---- the body offered to the selector ----

struct BodyOfferCase {
  const char* name;
  size_t limit;
  size_t bodyBytes;
  bool bodyAfterHead;  // the body follows the head in a later packet
  bool offered;        // the selector can read the whole body
};

class ForwardBodyOffer : public ::testing::TestWithParam<BodyOfferCase> {};

TEST_P(ForwardBodyOffer, TheSelectorReadsABodyWithinTheLimitWhole) {
  const BodyOfferCase& c = GetParam();
  // The upstream reports the size and the state of the body it got, so the client's reply shows
  // whether bytes read ahead for the selector were sent on in full.
  RecordingUpstream up([](PeerConn& conn, const Received& r) {
    bool intact = r.body == digits(r.body.size());
    return conn.write(lengthReply(200, fmt::format("body {} {}", r.body.size(), intact ? "intact" : "damaged")));
  });
  // The selector runs on the server's side while the test reads `seen` from its own thread. Both
  // are declared before `hop`, so they outlive the server that uses them.
  std::mutex mu;
  std::vector<std::optional<std::string>> seen;  // what the selector read; nullopt: no reader
  PlanHop hop(
      [&](const Request& head) -> std::optional<ForwardPlan> {
        std::optional<std::string> body;
        // A null body means that only the head was offered, which is kept apart from a reader that
        // yields no bytes: the case with an empty body expects the latter.
        if (head.body) {
          auto all = readAll(*head.body);
          body = all ? *all : "(unreadable)";
        }
        std::lock_guard lock(mu);
        seen.push_back(body);
        return planTo(up.port(), head);
      },
      c.limit);
  // A raw connection lets the test decide which bytes travel together, so the body can come with
  // the head or after it.
  RawConn conn(hop.proxy.port());
  ASSERT_TRUE(conn.connected());
  std::string head = fmt::format("POST /offer HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", c.bodyBytes);
  if (c.bodyAfterHead) {
    ASSERT_TRUE(conn.send(head));
    std::this_thread::sleep_for(50ms);  // lets the server read the head alone
    ASSERT_TRUE(conn.send(digits(c.bodyBytes)));
  } else {
    ASSERT_TRUE(conn.send(head + digits(c.bodyBytes)));
  }
  std::string expected = fmt::format("body {} intact", c.bodyBytes);
  ASSERT_TRUE(conn.readUntil(expected)) << conn.received();
  std::lock_guard lock(mu);
  // One entry only: the selector is asked once, even when the body comes in later pieces.
  ASSERT_EQ(seen.size(), 1u);
  if (c.offered) {
    ASSERT_TRUE(seen[0].has_value());
    EXPECT_EQ(*seen[0], digits(c.bodyBytes));
  } else {
    // The size in the message is read only when the check fails, that is, when seen[0] does hold a
    // value.
    EXPECT_FALSE(seen[0].has_value()) << "a body reader was offered: " << seen[0]->size() << " bytes";
  }
}

// The limits are tried from both sides, 64 and 65 bytes against 64. The late body of 40000 bytes
// fits its limit of 65536, while the one of 1048576 is far past 64 and must pass through without
// being gathered.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardBodyOffer,
    ::testing::Values(BodyOfferCase{"AtTheLimit", 64, 64, false, true},
                      BodyOfferCase{"ArrivingAfterTheHead", 64 << 10, 40000, true, true},
                      BodyOfferCase{"Empty", 64, 0, false, true},
                      BodyOfferCase{"OneByteOverTheLimitIsHeadOnly", 64, 65, false, false},
                      BodyOfferCase{"FarOverTheLimitIsHeadOnly", 64, 1 << 20, true, false},
                      BodyOfferCase{"NoLimitIsHeadOnly", 0, 10, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the watcher ----

// Records what a forward shows it. Declines 503 heads; gives back early failures when told.
class RecordingWatcher : public ForwardWatcher {
 public:
  explicit RecordingWatcher(bool giveBackEarlyFailures) : giveBackEarly_(giveBackEarlyFailures) {}

  bool onReplyHead(int status, const Headers&) override {
    std::lock_guard lock(mu_);
    if (status != 503) return true;
    // Kept for giveBack(), which comes as a separate call after this one has returned false.
    why_ = "declined 503";
    return false;
  }
  void onReplyBody(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    body_.append(bytes);
  }
  bool onFailedEarly(const Error&) override {
    std::lock_guard lock(mu_);
    why_ = "failed early";
    return giveBackEarly_;
  }
  void onEnd(int status, const std::optional<Error>& failure) override {
    std::lock_guard lock(mu_);
    // A list rather than a single value, so that a second call would show up in the test's count.
    ends_.push_back({status, failure.has_value()});
    // Signalled after the entry is stored, so whoever returns from waitForEnd() with true finds it
    // in ends().
    ended_.cancel();
  }
  void giveBack(Request& req) override {
    std::lock_guard lock(mu_);
    req.attach(GiveBackMark{why_});
  }

  struct End {
    int status;
    bool failed;
  };
  // Waits without taking mu_: onEnd() needs that lock to store its entry, so holding it here would
  // keep the end from ever being reported.
  bool waitForEnd() const { return ended_.waitFor(kWait); }
  std::vector<End> ends() const {
    std::lock_guard lock(mu_);
    return ends_;
  }
  std::string body() const {
    std::lock_guard lock(mu_);
    return body_;
  }

 private:
  const bool giveBackEarly_;
  Context ended_;
  mutable std::mutex mu_;  // guards the rest
  // If giveBack() came without a declined head or an early failure, this word would reach the
  // client in the handler's reply and fail the comparison.
  std::string why_ = "nothing";
  std::string body_;
  std::vector<End> ends_;
};

struct WatchCase {
  const char* name;
  RecordingUpstream::Answer upstream;  // null: the plan names a port nobody listens on
  // Zero in the cases that are not about time; the others use 300ms, far below kWait, so the
  // forwarder's limit runs out long before the client's.
  Duration timeout;
  bool giveBackEarly;
  // What the client gets: this reply whole or, with status 0, a cut-off one.
  int status;
  std::string body;
  // What onEnd gets (status 0: it is not called, the request went back) and what the
  // watcher saw of the reply's body.
  int endStatus;
  bool endFailed;
  std::string watchedBody;
};

class ForwardWatch : public ::testing::TestWithParam<WatchCase> {};

// The client sees what the watcher chose; a request given back reaches the handler whole
// and marked, and the client's connection then serves its next request.
TEST_P(ForwardWatch, TheWatcherFollowsOrTakesBack) {
  const WatchCase& c = GetParam();
  std::optional<RecordingUpstream> up;
  if (c.upstream) up.emplace(c.upstream);
  const int upstreamPort = up ? up->port() : closedPort();
  // A separate upstream for the follow-up request, because the case's own may be absent or
  // scripted to stall or cut.
  LiveServer after([](Request&, ResponseWriter& w) { (void)w.write("after"); });
  auto watcher = std::make_shared<RecordingWatcher>(c.giveBackEarly);
  PlanHop hop(
      [&](const Request& head) -> std::optional<ForwardPlan> {
        if (head.path == "/after") return planTo(after.port(), head);
        ForwardPlan p = planTo(upstreamPort, head);
        p.timeout = c.timeout;
        p.watcher = watcher;
        return p;
      },
      1024);
  ClientOptions co;
  // With a single connection allowed, the client sends its next request over the first one as long
  // as the server kept it open, which gives the comparison of addresses at the end its meaning.
  co.maxConnsPerHost = 1;
  Client client(co);
  // Held in a variable so that the test can ask afterwards whether the time ran out: a cut-off
  // reply must fail because the server ended it, not because the client stopped waiting.
  Context asked = Context().withTimeout(kWait);
  auto res = client.fetch(asked, request("POST", hop.url("/x"), "payload"));
  if (c.status == 0) {
    EXPECT_FALSE(res) << "a cut-off reply came through as whole: " << res->body;
    EXPECT_FALSE(asked.done()) << "the client gave up before the server cut the reply";
  } else {
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
  if (c.endStatus == 0) {
    EXPECT_EQ(hop.handled.load(), 1);
    EXPECT_TRUE(watcher->ends().empty()) << "onEnd was called for a request given back";
  } else {
    // The client may have its whole reply before the watcher is told of the end, so this has to
    // wait.
    ASSERT_TRUE(watcher->waitForEnd()) << "onEnd was never called";
    auto ends = watcher->ends();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, c.endStatus);
    EXPECT_EQ(ends[0].failed, c.endFailed);
    EXPECT_EQ(hop.handled.load(), 0);
  }
  EXPECT_EQ(watcher->body(), c.watchedBody);
  // After a reply that was cut short the connection cannot carry another, so there is no next
  // request to try.
  if (c.status == 0) return;

  auto next = get(client, hop.url("/after"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->body, "after");
  auto offered = hop.offeredFrom();
  // One for "/x" and one for "/after": a request given back goes to the handler without being
  // offered to the selector again.
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0], offered[1]) << "the next request came on a new connection";
}

bool writeDeclinedHead(PeerConn& c, const Received&) { return c.write(lengthReply(503, "busy")); }
// Keeps the connection open and silent, so only the plan's timeout can end the wait; returns once
// the forwarder has closed its side.
bool answerNothing(PeerConn& c, const Received&) {
  c.waitForClientClose();
  return false;
}
// Promises 100 bytes, sends the 10 of "only ten b" and ends the connection. The status has gone to
// the client by then, so a 502 is no longer possible and the reply can only be cut.
bool cutAfterTenBytes(PeerConn& c, const Received&) {
  (void)c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
  return false;
}
// Like the cut above but with the connection left open after 7 of 100 bytes, so it is the timeout
// that has to end a reply already under way.
bool stallAfterTheHead(PeerConn& c, const Received&) {
  if (c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial")) c.waitForClientClose();
  return false;
}
bool writeTwoChunks(PeerConn& c, const Received&) {
  return c.write(std::string(kChunkedHead) + chunk("hello") + chunk(" world") + std::string(kLastChunk));
}

// Reads "handler got payload marked failed early": the client's body arrived whole and the mark
// came from onFailedEarly().
const std::string kGivenBackEarly = PlanHop::handlerReply("payload", "failed early");

// The two statuses differ on purpose. A reply cut midway is 0 for the client but ends with 200 for
// the watcher, whose head was already passed on; a request given back is 200 from the handler and
// 0 for the watcher, as onEnd() must not be called.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardWatch,
    ::testing::Values(
        WatchCase{"ChunkedReplyIsSeenDecoded", writeTwoChunks, 0s, false, 200, "hello world", 200, false,
                  "hello world"},
        WatchCase{"ReplyCutMidwayEndsInAFailure", cutAfterTenBytes, 0s, false, 0, "", 200, true, "only ten b"},
        WatchCase{"DeclinedHeadGoesToTheHandler", writeDeclinedHead, 0s, false, 200,
                  PlanHop::handlerReply("payload", "declined 503"), 0, false, ""},
        WatchCase{"UnreachableUpstreamGoesToTheHandler", nullptr, 0s, true, 200, kGivenBackEarly, 0, false, ""},
        WatchCase{"UnreachableUpstreamIsABadGateway", nullptr, 0s, false, 502, "", 502, true, ""},
        WatchCase{"SilentUpstreamPastTheTimeoutGoesToTheHandler", answerNothing, 300ms, true, 200, kGivenBackEarly,
                  0, false, ""},
        WatchCase{"SilentUpstreamPastTheTimeoutIsABadGateway", answerNothing, 300ms, false, 502, "", 502, true, ""},
        WatchCase{"StallAfterTheHeadPastTheTimeoutIsCut", stallAfterTheHead, 300ms, false, 0, "", 200, true,
                  "partial"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cv::net
