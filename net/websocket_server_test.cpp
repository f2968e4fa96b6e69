/*
 * Tests the server's handshake and the session behind it over loopback connections. EchoNode runs
 * a server whose handler accepts the upgrade, echoes messages until a read or write fails, and
 * passes the reason to the test through a promise. The project's own client and a Node process
 * drive it over plain and TLS transports. A raw plain connection sends the malformed requests and
 * frames that a proper client would not produce.
 */
#include "net/websocket_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "net/tls_cert.hpp"
#include "net/websocket_frame.hpp"
#include "platform/linux/process_linux.hpp"
#include "testing/case_name.hpp"
#include "testing/raw_conn.hpp"
#include "testing/serving_thread.hpp"
#include "testing/temp_dir.hpp"

namespace cv::net {
namespace {

using cv::testing::PrintTo;  // prints each table case by its name
using cv::testing::RawConn;
using cv::testing::ServingThread;
using namespace std::chrono_literals;

// Bounds the waits on the peer, so that a hang shows up as a failed test.
constexpr auto kBound = 20s;

// A WebSocket echo server on 127.0.0.1, optionally with TLS. "close-4001" makes it close
// with that code; the reason each session ended is kept.
class EchoNode {
 public:
  // A constructor cannot use the fatal ASSERT macros, so a failed certificate or listen is
  // recorded with ADD_FAILURE and construction goes on; serving_ then stays empty and the url
  // carries port 0.
  explicit EchoNode(bool tls) {
    ServerOptions opts;
    if (tls) {
      auto cert = loadOrGenerateCert(dir_.path(), "");
      if (!cert) ADD_FAILURE() << cert.error().message();
      else {
        opts.tls = cert->identity;
        // Clients pin this value to accept the generated certificate. Without TLS it stays empty.
        fingerprint = cert->fingerprint;
      }
    }
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    auto server = Server::listen("127.0.0.1", 0, opts, [this](Request& req, ResponseWriter& w) { serve(req, w); });
    if (!server) ADD_FAILURE() << server.error().message();
    else serving_.emplace(std::move(*server));
    url = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(serving_ ? serving_->port() : 0) + "/ws";
  }

  // Why the next session ended, once it has.
  std::string nextEnd() {
    // A promise hands out its future once and throws on a second request, so a test may call this
    // once per node.
    auto fut = ended_.get_future();
    // The time-out comes back as text, so the caller's comparison fails with a readable message
    // instead of blocking.
    if (fut.wait_for(kBound) != std::future_status::ready) return "(session did not end)";
    return fut.get();
  }
  int port() const { return serving_->port(); }

  std::string url;
  std::string fingerprint;

 private:
  void serve(Request& req, ResponseWriter& w) {
    if (req.path == "/plain") {
      w.writeHeader(426);  // a handler that wants no WebSocket here
      return;
    }
    WebSocketAcceptOptions opts;
    // The reverse of the order the echo test's client offers, which shows whose preference
    // decides.
    opts.subprotocols = {"chat.v2", "chat.v1"};
    auto ws = acceptWebSocket(req, w, opts);
    // acceptWebSocket has already answered the refused request, so nothing more is written here.
    if (!ws) return;
    for (;;) {
      auto msg = (*ws)->read(req.ctx);
      // An orderly close by the peer arrives here too, as an error such as: websocket: close 4002
      // "done".
      if (!msg) {
        recordEnd(msg.error().message());
        return;
      }
      if (msg->data == "close-4001") {
        (*ws)->close(4001, "bye");
        // Reading on after the close makes the next read fail, so this ending also goes through
        // recordEnd.
        continue;
      }
      if (auto st = (*ws)->write("echo:" + msg->data, msg->binary); !st) {
        recordEnd(st.error().message());
        return;
      }
    }
  }

  void recordEnd(const std::string& why) {
    // Setting a promise twice throws. If a node serves several sessions, the first end is the one
    // kept.
    std::call_once(endedOnce_, [&] { ended_.set_value(why); });
  }

  cv::testing::TempDir dir_;
  std::once_flag endedOnce_;
  std::promise<std::string> ended_;
  // Declared last and so destroyed first, while the promise and the flag that serve() uses still
  // exist.
  std::optional<ServingThread> serving_;
};

// The parameter chooses the transport: true for TLS, false for plain.
class WebSocketServer : public ::testing::TestWithParam<bool> {};

Result<std::unique_ptr<WebSocket>> dialNode(const EchoNode& node, WebSocketOptions opts = {}) {
  // Replaces whatever pin the caller's options hold; the tests need no certificate setup of their
  // own.
  opts.pinnedSha256 = node.fingerprint;
  return WebSocket::dial(Context().withTimeout(kBound), node.url, std::move(opts));
}

TEST_P(WebSocketServer, EchoesTextBinaryAndLargeMessagesWithTheChosenSubprotocol) {
  EchoNode node(GetParam());
  WebSocketOptions opts;
  opts.subprotocols = {"chat.v1", "chat.v2"};  // the server's preference wins
  auto ws = dialNode(node, opts);
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  EXPECT_EQ((*ws)->subprotocol(), "chat.v2");

  // 5 MiB is 5,242,880 bytes, well past 65,535, so the frame needs the 64-bit length form.
  std::string large(5 << 20, '\0');
  // The pattern repeats after 251 bytes, a prime, so a block lost or moved at a power-of-two
  // buffer size would not line up again and the comparison would notice.
  for (size_t i = 0; i < large.size(); ++i) large[i] = char(i * 31 % 251);
  struct Sent {
    std::string data;
    bool binary;
  };
  // The explicit length 3 keeps the leading zero byte, which would otherwise end the literal at
  // once and leave an empty string.
  for (const Sent& s : {Sent{"hello", false}, Sent{std::string("\0\x01\xff", 3), true}, Sent{large, true}}) {
    ASSERT_TRUE((*ws)->write(s.data, s.binary).has_value());
    auto back = (*ws)->read(Context().withTimeout(kBound));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->binary, s.binary);
    // EXPECT_TRUE on the comparison prints the size alone on failure, not megabytes of data.
    EXPECT_TRUE(back->data == "echo:" + s.data) << "size " << back->data.size();
  }
  (*ws)->close(4002, "done");
  EXPECT_EQ(node.nextEnd(), "websocket: close 4002 \"done\"");
}

TEST_P(WebSocketServer, AnswersPingsAndClosesWithItsCode) {
  EchoNode node(GetParam());
  std::mutex mu;
  std::vector<std::string> pongs;
  WebSocketOptions opts;
  opts.onPong = [&](const std::string& p) {
    std::lock_guard lock(mu);
    pongs.push_back(p);
  };
  auto ws = dialNode(node, opts);
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  // The server handles frames in order: its read answers the ping before it returns the message to
  // echo. The client's single read below therefore passes the pong to onPong and then returns the
  // echo.
  ASSERT_TRUE((*ws)->ping("probe").has_value());
  ASSERT_TRUE((*ws)->write("after", false).has_value());
  auto back = (*ws)->read(Context().withTimeout(kBound));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->data, "echo:after");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(pongs, std::vector<std::string>{"probe"});  // the pong came before the echo
  }

  ASSERT_TRUE((*ws)->write("close-4001", false).has_value());
  auto closed = (*ws)->read(Context().withTimeout(kBound));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "websocket: close 4001 \"bye\"");
}

TEST_P(WebSocketServer, HandlerThatRefusesTheUpgradeFailsTheDial) {
  EchoNode node(GetParam());
  WebSocketOptions opts;
  opts.pinnedSha256 = node.fingerprint;
  std::string plain = node.url.substr(0, node.url.size() - 3) + "/plain";
  auto ws = WebSocket::dial(Context().withTimeout(kBound), plain, opts);
  ASSERT_FALSE(ws.has_value());
  EXPECT_NE(ws.error().message().find("bad handshake (status 426)"), std::string::npos) << ws.error().message();
}

INSTANTIATE_TEST_SUITE_P(Transport, WebSocketServer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Wss" : "Ws"; });

// ---------------------------------------------------------------------------------------

struct HandshakeCase {
  const char* name;
  std::string request;
  // Compared as a prefix, so a case can stop after the status code and leave the reason phrase
  // open.
  std::string statusLine;
  std::string field;  // a field the refusal must carry, or ""
};

class WebSocketHandshake : public ::testing::TestWithParam<HandshakeCase> {};

// 24 Base64 characters ending in two pads, which makes the 16 bytes that the handshake demands.
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// Each field must bring its own line ending; the last one added here is the blank line that ends
// the head.
std::string handshake(std::string method, std::string fields) {
  return method + " /ws HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n";
}

TEST_P(WebSocketHandshake, BadHandshakeIsRefused) {
  EchoNode node(false);
  RawConn c(node.port());
  ASSERT_TRUE(c.send(GetParam().request));
  c.readUntil("\r\n\r\n", kBound);
  EXPECT_TRUE(c.received().starts_with(GetParam().statusLine)) << c.received();
  if (!GetParam().field.empty()) {
    EXPECT_NE(c.received().find(GetParam().field), std::string::npos) << c.received();
  }
}

// Connection carries a list here, so the accepted case also shows that Upgrade is found among
// other tokens.
const std::string kGood = std::string("Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: ") +
                          kKey + "\r\nSec-WebSocket-Version: 13\r\n";

// The checks run in a fixed order, so a case only has to pass those before the one it targets:
// NoUpgrade also lacks a key, yet gets 426 because Upgrade is looked at first. The key of ShortKey
// has 8 characters with one pad, so 5 bytes instead of 16.
INSTANTIATE_TEST_SUITE_P(
    Table, WebSocketHandshake,
    ::testing::Values(
        // The example of RFC 6455: the accept value is fixed by the key.
        HandshakeCase{"Accepted", handshake("GET", kGood), "HTTP/1.1 101 Switching Protocols\r\n",
                      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"},
        HandshakeCase{"NotGet", handshake("POST", kGood + "Content-Length: 0\r\n"), "HTTP/1.1 405 ", "Allow: GET"},
        HandshakeCase{"NoUpgrade", handshake("GET", "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"),
                      "HTTP/1.1 426 ", "Upgrade: websocket"},
        HandshakeCase{"NoConnectionUpgrade",
                      handshake("GET", std::string("Upgrade: websocket\r\nSec-WebSocket-Key: ") + kKey +
                                           "\r\nSec-WebSocket-Version: 13\r\n"),
                      "HTTP/1.1 400 ", ""},
        HandshakeCase{"OtherVersion",
                      handshake("GET", std::string("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ") +
                                           kKey + "\r\nSec-WebSocket-Version: 8\r\n"),
                      "HTTP/1.1 426 ", "Sec-WebSocket-Version: 13"},
        HandshakeCase{"ShortKey",
                      handshake("GET", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                                       "c2hvcnQ=\r\nSec-WebSocket-Version: 13\r\n"),
                      "HTTP/1.1 400 ", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Framing as kClient masks the payload and framing as kServer does not, so the second frame is the
// one a server must refuse.
TEST(WebSocketServerFrames, UnmaskedClientFrameIsAProtocolError) {
  EchoNode node(false);
  RawConn c(node.port());
  // The handshake and a first frame in one write: bytes after the request belong to the
  // taken-over connection.
  ASSERT_TRUE(c.send(handshake("GET", kGood) + encodeWsFrame(kWsText, "masked", WsSender::kClient) +
                     encodeWsFrame(kWsText, "bare", WsSender::kServer)));
  // The echo shows that the masked frame was served before the bare one ended the session.
  ASSERT_TRUE(c.readUntil("echo:masked", kBound)) << c.received();
  EXPECT_NE(node.nextEnd().find("unmasked frame from client"), std::string::npos);
  // Reading to the end makes sure the closing frame is in: 0x88 is FIN with the close opcode, 2
  // the payload length, and 0x03ea is 1002.
  ASSERT_TRUE(c.readUntilClosed(kBound));
  // The last frame the server sent is a close with 1002 (protocol error).
  EXPECT_TRUE(c.received().ends_with(std::string("\x88\x02\x03\xea", 4))) << c.received().size();
}

// ---------------------------------------------------------------------------------------
// A client nobody here wrote: Node's built-in WebSocket (behind a flag before Node 22).

std::optional<std::vector<std::string>> nodeWithWebSocket() {
  platform::LinuxProcessRunner runner;
  // Plain node is tried first, then the flag. The arguments that worked are returned, so the test
  // starts Node the same way.
  for (std::vector<std::string> argv : {std::vector<std::string>{"node"}, {"node", "--experimental-websocket"}}) {
    auto probe = argv;
    // typeof gives "undefined" instead of an error where WebSocket does not exist, so such a Node
    // moves the search on.
    probe.insert(probe.end(), {"-e", "process.stdout.write(typeof WebSocket)"});
    auto r = runner.run(Context().withTimeout(kBound), {.argv = probe});
    if (r && r->success() && r->output == "function") return argv;
  }
  return std::nullopt;
}

TEST_P(WebSocketServer, NodeClientEchoesAndCloses) {
  auto node = nodeWithWebSocket();
  if (!node) GTEST_SKIP() << "no Node with a built-in WebSocket on this machine";
  EchoNode server(GetParam());
  // With -e, process.argv[1] is the first argument after the script, here the url. Only chat.v1 is
  // offered, so the server falls back to its second choice. The exit code tells the endings apart:
  // 0 closed, 2 error, 3 the script's own 15-second timer, which fires before the 20 seconds given
  // to the process.
  const char* script = R"JS(
    const ws = new WebSocket(process.argv[1], ["chat.v1"]);
    ws.binaryType = "arraybuffer";
    const seen = [];
    ws.onopen = () => { ws.send("hi"); ws.send(new Uint8Array(70000).fill(7)); };
    ws.onmessage = (e) => {
      seen.push(typeof e.data === "string" ? e.data : "binary:" + e.data.byteLength);
      if (seen.length === 2) { console.log(ws.protocol + " " + seen.join(" ")); ws.close(4003, "node done"); }
    };
    ws.onclose = () => process.exit(0);
    ws.onerror = (e) => { console.log("error " + e.message); process.exit(2); };
    setTimeout(() => { console.log("timeout"); process.exit(3); }, 15000);
  )JS";
  auto argv = *node;
  argv.insert(argv.end(), {"-e", script, server.url});
  platform::LinuxProcessRunner runner;
  // Node does not know the generated certificate, so its verification is switched off for this
  // process.
  auto r = runner.run(Context().withTimeout(kBound),
                      {.argv = argv, .env = {{"NODE_TLS_REJECT_UNAUTHORIZED", "0"}, {"NODE_NO_WARNINGS", "1"}}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->success()) << r->output;
  // The binary echo is "echo:" plus the 70,000 bytes.
  EXPECT_EQ(r->output, "chat.v1 echo:hi binary:70005\n");
  EXPECT_EQ(server.nextEnd(), "websocket: close 4003 \"node done\"");
}

}  // namespace
}  // namespace cv::net
