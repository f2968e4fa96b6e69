/*
 * Tests WebSocket::dial and the open connection it returns against peers on the loopback.
 * EchoServer runs a Beast server on its own thread for one connection and shares what it saw with
 * the test under a mutex; the WebSocketEcho tests run against it both plain and with TLS. Where a
 * library server would be too well behaved, a scripted peer answers the upgrade by hand and sends
 * refusals or raw frames. Reads that might hang go through a helper that aborts the process after
 * a bound. The last test drives the frame reader and the message joiner without a socket.
 */
#include "net/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>

#include <future>
#include <mutex>
#include <set>
#include <atomic>
#include <thread>

#include "base/encoding.hpp"
#include "net/client.hpp"
#include "net/script_server_test_util.hpp"
#include "net/websocket_frame.hpp"
#include "testing/case_name.hpp"
#include "testing/piece_reader.hpp"

namespace cv::net {
namespace {

using cv::testing::PrintTo;  // prints each table case by its name

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kBound = std::chrono::seconds(10);
// Serves both as the pause that lets a read block before it is disturbed and as the handshake
// time-out of the refusal cases.
constexpr auto kShortTimeout = std::chrono::milliseconds(300);

// Runs fn on another thread and returns its result, or ends the process if it takes longer than
// kBound.
template <class Fn>
auto bounded(Fn fn) {
  auto fut = std::async(std::launch::async, std::move(fn));
  bool finished = fut.wait_for(kBound) == std::future_status::ready;
  EXPECT_TRUE(finished) << "call did not return within the bound";
  // The future of std::async waits for its task when destroyed, so returning from here would hang
  // just as the call does. Aborting is the way out.
  if (!finished) std::abort();
  return fut.get();
}

// A Beast WebSocket server on 127.0.0.1:0 (optionally TLS) that echoes every message of
// one connection, records the upgrade request's headers, and can ping or close on demand.
class EchoServer {
 public:
  struct Options {
    std::optional<testpeer::TestCert> tls;
    bool pingFirst = false;             // ping with "are you there" before echoing
    std::optional<uint16_t> closeWith;  // close with this code instead of echoing
  };

  // The acceptor is bound and listening before the constructor returns, so a test can dial at
  // once, even if the thread has not reached accept() yet.
  explicit EchoServer(Options opts) : opts_(std::move(opts)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    if (opts_.tls) {
      ssl_.emplace(asio::ssl::context::tls_server);
      ssl_->use_certificate_chain(asio::buffer(opts_.tls->certPem));
      ssl_->use_private_key(asio::buffer(opts_.tls->keyPem), asio::ssl::context::pem);
    }
    // Started last, because run() reads ssl_ without a lock.
    thread_ = std::thread([this] { run(); });
  }
  // Shutting the listening socket down wakes an accept() that still waits, which happens when a
  // test never connects. The connection's socket is shut down as well, so that a blocked read ends
  // and join() returns.
  ~EchoServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      // Flag and descriptor change under one lock. Either the connection is already known here and
      // is shut down, or run() takes the lock later, sees the flag and leaves.
      stopping_ = true;
      if (connFd_ >= 0) ::shutdown(connFd_, SHUT_RDWR);
    }
    thread_.join();
  }

  // The acceptor was bound to port 0, so the real number has to be asked from the socket.
  int port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path = "/echo") const {
    return std::string(opts_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + path;
  }
  std::string requestHeader(const std::string& name) {
    std::lock_guard lock(mu_);
    // A field the client did not send yields "". The lookup is case-sensitive, so the name must be
    // spelled as it was on the wire.
    return headers_[name];
  }
  std::string target() {
    std::lock_guard lock(mu_);
    return target_;
  }
  // Empty until Beast has met a pong while reading, so a test needs a later echo before it can
  // rely on the value.
  std::string pongPayload() {
    std::lock_guard lock(mu_);
    return pong_;
  }

 private:
  // Accepts a single connection and then ends; a second dial to the same server is not served.
  void run() {
    beast::error_code ec;
    tcp::socket sock(ioc_);
    acceptor_.accept(sock, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      // The destructor may have run between accept() and this lock, when connFd_ was still -1 and
      // there was nothing for it to shut down.
      if (stopping_) return;
      connFd_ = sock.native_handle();
    }
    if (ssl_) {
      websocket::stream<asio::ssl::stream<tcp::socket>> ws(std::move(sock), *ssl_);
      ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
      // A client that rejects the certificate makes the TLS handshake fail. That is an expected
      // outcome in some tests, so it ends the connection quietly.
      if (!ec) serve(ws);
    } else {
      websocket::stream<tcp::socket> ws(std::move(sock));
      serve(ws);
    }
    std::lock_guard lock(mu_);
    connFd_ = -1;
  }

  template <class Ws>
  void serve(Ws& ws) {
    beast::error_code ec;
    beast::flat_buffer buf;
    beast::http::request<beast::http::string_body> req;
    // The request is read by hand instead of by Beast's accept, so that its target and headers can
    // be recorded. The accept below then answers the request already read.
    beast::http::read(ws.next_layer(), buf, req, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      target_ = std::string(req.target());
      for (const auto& f : req) headers_[std::string(f.name_string())] = std::string(f.value());
    }
    ws.accept(req, ec);
    if (ec) return;
    // Beast calls this from inside ws.read, on the server thread, so the pong is stored under the
    // lock that pongPayload() takes.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(mu_);
      pong_ = std::string(payload);
    });
    if (opts_.closeWith) {
      ws.close(websocket::close_reason(static_cast<websocket::close_code>(*opts_.closeWith), "going away now"), ec);
      beast::flat_buffer rest;
      ws.read(rest, ec);  // lets Beast see the client's closing reply
      return;
    }
    // Sent before the first read, so the client meets the ping ahead of any echo.
    if (opts_.pingFirst) ws.ping("are you there", ec);
    for (;;) {
      beast::flat_buffer msg;
      ws.read(msg, ec);
      if (ec) return;
      // Sets the kind of the next write, so a text message returns as text and a binary one as
      // binary.
      ws.binary(ws.got_binary());
      ws.write(msg.data(), ec);
      if (ec) return;
    }
  }

  Options opts_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::optional<asio::ssl::context> ssl_;
  std::thread thread_;
  // Guards the fields below, which the server thread and the test thread both use.
  std::mutex mu_;
  bool stopping_ = false;
  int connFd_ = -1;
  std::map<std::string, std::string> headers_;
  std::string target_;
  std::string pong_;
};

struct EchoCase {
  const char* name;
  bool tls;
};

// GoogleTest finds this overload through the argument's namespace and shows the case's name in
// place of its raw bytes.
void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class WebSocketEcho : public ::testing::TestWithParam<EchoCase> {
 protected:
  void SetUp() override {
    EchoServer::Options o;
    if (GetParam().tls) {
      cert_ = testpeer::makeTestCert({"127.0.0.1"});
      o.tls = cert_;
    }
    server_ = std::make_unique<EchoServer>(o);
    // The certificate is made for this test and no system root vouches for it; pinning its
    // fingerprint is what lets the TLS dial succeed.
    if (GetParam().tls) opts_.pinnedSha256 = cert_.fingerprint;
  }
  testpeer::TestCert cert_;
  std::unique_ptr<EchoServer> server_;
  WebSocketOptions opts_;
};

TEST_P(WebSocketEcho, MessagesOfEverySizeComeBackIntact) {
  opts_.headers.set("Authorization", "Bearer token-1");
  opts_.headers.set("X-Client", "corvane");
  auto ws = WebSocket::dial(Context(), server_->url("/echo?room=1"), opts_);
  ASSERT_TRUE(ws) << ws.error().message();
  // The query must survive in the request line, not just the path.
  EXPECT_EQ(server_->target(), "/echo?room=1");
  EXPECT_EQ(server_->requestHeader("Authorization"), "Bearer token-1");
  EXPECT_EQ(server_->requestHeader("X-Client"), "corvane");

  std::string binary(70000, '\0');  // past the 16-bit length form
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  // The sizes cover the three length forms of a frame: 5 and 0 fit the 7-bit field, 200 needs 16
  // bits and 70,000 needs 64. The empty message must also come back as a message of its own.
  struct Msg {
    std::string data;
    bool binary;
  } msgs[] = {{"hello", false}, {"", false}, {std::string(200, 'm'), false}, {binary, true}};
  for (const auto& m : msgs) {
    ASSERT_TRUE((*ws)->write(m.data, m.binary));
    auto got = bounded([&] { return (*ws)->read(Context()); });
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->binary, m.binary);
    // Checked apart from the content, so a failure tells a wrong length from wrong bytes without
    // printing either message.
    EXPECT_EQ(got->data.size(), m.data.size());
    EXPECT_TRUE(got->data == m.data);
  }
  (*ws)->close();
}

TEST_P(WebSocketEcho, ABatchOfMessagesComesBackAsThoseMessagesInOrder) {
  auto ws = WebSocket::dial(Context(), server_->url("/echo"), opts_);
  ASSERT_TRUE(ws) << ws.error().message();
  // Every length around the 8-byte steps of the client's masking, and the 16-bit form.
  std::vector<std::string> data;
  for (size_t n : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 125, 126, 1420, 70000}) {
    std::string m(n, '\0');
    // The length shifts the pattern, so messages start differently: three bytes give 3, 16, 29 and
    // four give 4, 17, 30, 43. A mix-up between neighbours cannot pass as equal.
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<char>(i * 13 + n);
    data.push_back(std::move(m));
  }
  // The views point into the strings of data, which must stay unchanged until writeMessages
  // returns.
  std::vector<std::string_view> views(data.begin(), data.end());
  ASSERT_TRUE((*ws)->writeMessages(views, true));
  // One read per message: the batch is a saving in writes and must not merge messages or change
  // their order.
  for (const auto& m : data) {
    auto got = bounded([&] { return (*ws)->read(Context()); });
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->binary);
    EXPECT_TRUE(got->data == m) << "a message of " << m.size() << " bytes came back as " << got->data.size();
  }
  (*ws)->close();
}

TEST_P(WebSocketEcho, WritesFromOtherThreadsWhileReadIsBlocked) {
  auto ws = WebSocket::dial(Context(), server_->url(), opts_);
  ASSERT_TRUE(ws) << ws.error().message();
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 50;
  // The reader starts first and blocks; the writers run while it waits.
  auto reader = std::async(std::launch::async, [&] {
    // The order between writers is not fixed, so the messages are collected without one; a
    // multiset still keeps duplicates visible.
    std::multiset<std::string> seen;
    for (int i = 0; i < kWriters * kPerWriter; ++i) {
      auto m = (*ws)->read(Context());
      if (!m) {
        ADD_FAILURE() << m.error().message();
        // The connection is of no use after a failed read, so going on would only repeat the
        // failure for the remaining messages.
        break;
      }
      seen.insert(m->data);
    }
    return seen;
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      // The padding grows by 37 dots a message, from 0 to 1,813. From i = 3 on, 18 characters of
      // text and 111 dots make 129 bytes, so short and 16-bit length headers from different
      // threads compete for the connection.
      for (int i = 0; i < kPerWriter; ++i)
        EXPECT_TRUE((*ws)->write("writer " + std::to_string(w) + " message " + std::to_string(i) +
                                     std::string(static_cast<size_t>(i * 37), '.'),
                                 false));
    });
  for (auto& t : writers) t.join();
  ASSERT_EQ(reader.wait_for(kBound), std::future_status::ready);
  auto seen = reader.get();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kPerWriter));
  // A sample of i = 0, 17 and 34 for each writer. Finding each exactly once shows that frames were
  // neither interleaved nor sent twice.
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kPerWriter; i += 17)
      EXPECT_EQ(seen.count("writer " + std::to_string(w) + " message " + std::to_string(i) +
                           std::string(static_cast<size_t>(i * 37), '.')),
                1u);
}

TEST_P(WebSocketEcho, CancelInterruptsBlockedRead) {
  auto ws = WebSocket::dial(Context(), server_->url(), opts_);
  ASSERT_TRUE(ws) << ws.error().message();
  Context ctx;
  std::thread canceller([&] {
    // Gives the read time to block, so the cancellation has to interrupt it rather than be found
    // at its start.
    std::this_thread::sleep_for(kShortTimeout);
    ctx.cancel();
  });
  auto r = bounded([&] { return (*ws)->read(ctx); });
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  // The read wraps its cause in a message of its own, so the test asks for the error's identity,
  // not its text.
  EXPECT_TRUE(r.error().is(errCanceled())) << r.error().message();
}

TEST_P(WebSocketEcho, CloseFromAnotherThreadEndsBlockedRead) {
  auto ws = WebSocket::dial(Context(), server_->url(), opts_);
  ASSERT_TRUE(ws) << ws.error().message();
  auto reader = std::async(std::launch::async, [&] { return (*ws)->read(Context()); });
  // As in the cancel test, the pause lets the reader block before the connection is closed under
  // it.
  std::this_thread::sleep_for(kShortTimeout);
  (*ws)->close();
  ASSERT_EQ(reader.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  // The object outlives its connection, and a late write must report failure instead of pretending
  // that the data went out.
  EXPECT_FALSE((*ws)->write("after close", false));
}

INSTANTIATE_TEST_SUITE_P(Transports, WebSocketEcho, ::testing::Values(EchoCase{"Plain", false}, EchoCase{"Tls", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocket, AnswersServerPing) {
  EchoServer server({.tls = std::nullopt, .pingFirst = true, .closeWith = std::nullopt});
  auto ws = WebSocket::dial(Context(), server.url());
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE((*ws)->write("after ping", false));
  // The ping is waiting ahead of the echo. This read answers it on the way and returns the first
  // real message, so the caller never sees the ping.
  auto got = bounded([&] { return (*ws)->read(Context()); });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->data, "after ping");
  // The pong went out before this message, so the server has seen it once this echo returns.
  ASSERT_TRUE((*ws)->write("second", false));
  auto second = bounded([&] { return (*ws)->read(Context()); });
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(server.pongPayload(), "are you there");
}

// The server closes right after the upgrade. The read must turn that frame into an error with both
// the code and the reason, since it has no message to return.
TEST(WebSocket, ServerCloseEndsReadWithItsCode) {
  EchoServer server({.tls = std::nullopt, .pingFirst = false, .closeWith = uint16_t{1001}});
  auto ws = WebSocket::dial(Context(), server.url());
  ASSERT_TRUE(ws) << ws.error().message();
  auto got = bounded([&] { return (*ws)->read(Context()); });
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("close 1001"), std::string::npos) << got.error().message();
  EXPECT_NE(got.error().message().find("going away now"), std::string::npos) << got.error().message();
}

TEST(WebSocket, PinnedMismatchIsRefusedBeforeTheUpgrade) {
  auto cert = testpeer::makeTestCert({"127.0.0.1"});
  // Written on the server's thread and read by the test, hence atomic.
  std::atomic<bool> sawHead{false};
  testpeer::ScriptServer server([&](testpeer::PeerConn& c) { sawHead = !c.readHead().empty(); }, cert);
  WebSocketOptions opts;
  // The fingerprint of a second certificate made for the same address: the name would match, so
  // only the pin can refuse the connection.
  opts.pinnedSha256 = testpeer::makeTestCert({"127.0.0.1"}).fingerprint;
  auto ws = WebSocket::dial(Context(), "wss://127.0.0.1:" + std::to_string(server.port()) + "/", opts);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().is(errFingerprintMismatch())) << ws.error().message();
  // No request head arrived, so the path and headers of the upgrade were not revealed to the wrong
  // server.
  EXPECT_FALSE(sawHead);
}

TEST(WebSocket, SelfSignedServerIsRejectedBySystemTrust) {
  auto cert = testpeer::makeTestCert({"127.0.0.1"});
  EchoServer server({.tls = cert, .pingFirst = false, .closeWith = std::nullopt});
  // Neither a pin nor an extra root is given, so the system's roots alone decide, and they do not
  // know this certificate.
  auto untrusted = WebSocket::dial(Context(), server.url());
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message().find("failed to verify certificate"), std::string::npos)
      << untrusted.error().message();
}

TEST(WebSocket, ExtraRootIsTrusted) {
  auto cert = testpeer::makeTestCert({"127.0.0.1"});
  EchoServer server({.tls = cert, .pingFirst = false, .closeWith = std::nullopt});
  WebSocketOptions opts;
  // A self-signed certificate is its own issuer, so adding it as a root completes the chain
  // without a pin.
  opts.extraRootsPem = cert.certPem;
  auto ws = WebSocket::dial(Context(), server.url(), opts);
  ASSERT_TRUE(ws) << ws.error().message();
  // A full echo shows that the connection works after the check, beyond a dial that merely
  // returns.
  ASSERT_TRUE((*ws)->write("trusted", false));
  auto got = bounded([&] { return (*ws)->read(Context()); });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->data, "trusted");
}

struct RefusalCase {
  const char* name;
  std::string reply;     // what the server answers to the upgrade request; "" = nothing
  const char* expected;  // part of the error
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class WebSocketRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(WebSocketRefusal, HandshakeFailures) {
  const RefusalCase& c = GetParam();
  testpeer::ScriptServer server([&](testpeer::PeerConn& p) {
    p.readHead();
    // The connection is held open in silence, so the client's own time-out has to end the dial,
    // not an end of stream.
    if (c.reply.empty()) p.waitForClientClose();
    else p.write(c.reply);
  });
  WebSocketOptions opts;
  // Kept far below kBound, so the silent case fails inside dial before bounded() gives up on it.
  opts.handshakeTimeout = kShortTimeout;
  auto ws = bounded([&] { return WebSocket::dial(Context(), "ws://127.0.0.1:" + std::to_string(server.port()) + "/", opts); });
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().message().find(c.expected), std::string::npos) << ws.error().message();
}

// Each reply fails at a different stage: a status other than 101, an accept value that does not
// belong to the key sent, a 101 without the upgrade fields, and no answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebSocketRefusal,
    ::testing::Values(
        RefusalCase{"Forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "status 403"},
        RefusalCase{"WrongAccept",
                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: bm90IHRoZSByaWdodCBrZXk=\r\n\r\n",
                    "Sec-WebSocket-Accept"},
        RefusalCase{"NoUpgrade", "HTTP/1.1 101 Switching Protocols\r\n\r\n", "no upgrade"},
        RefusalCase{"Silent", "", "handshake timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocket, RejectsOtherSchemes) {
  auto ws = WebSocket::dial(Context(), "http://127.0.0.1:1/");
  ASSERT_FALSE(ws);
  // The text matters: a failed connection to that port would also be an error, but would not show
  // that the scheme was checked.
  EXPECT_NE(ws.error().message().find("unsupported scheme"), std::string::npos) << ws.error().message();
}

// Accepts the upgrade by hand and then sends raw frames no library server would send.
std::string acceptFor(const std::string& head) {
  auto at = head.find("Sec-WebSocket-Key: ");
  if (at == std::string::npos) return "";
  // Skips the 19 characters of the field name, colon and space to reach the value. The search is
  // case-sensitive and so relies on the client's spelling.
  at += 19;
  // The protocol defines the accept value as Base64 of the SHA-1 of the key followed by this fixed
  // GUID. It is worked out here without webSocketAccept, so a mistake there would show as a failed
  // dial.
  std::string key = head.substr(at, head.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha1(), nullptr);
  return base64Encode(std::string(reinterpret_cast<char*>(digest), len));
}

// Accepts the upgrade by hand, sends `frames`, and stays open until the client goes.
std::unique_ptr<testpeer::ScriptServer> rawFrameServer(std::string frames) {
  // The frames are moved into the script because it runs on after this function has returned.
  return std::make_unique<testpeer::ScriptServer>([frames = std::move(frames)](testpeer::PeerConn& p) {
    std::string accept = acceptFor(p.readHead());
    // The frames follow the reply in one write, so they may reach the client together with the
    // handshake. It has to keep those bytes for its first read.
    p.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " + accept + "\r\n\r\n" + frames);
    // Closing here could end the client's read by itself and hide whether the frames did.
    p.waitForClientClose();
  });
}

// A server frame header: FIN, the opcode, and the length in its shortest form.
std::string frameHeader(uint8_t op, uint64_t len) {
  // A binary frame of 1,000 bytes becomes 82 7e 03 e8: FIN with opcode 2, the marker for a 16-bit
  // length, then 1,000 with the high byte first. The mask bit stays clear, as servers send
  // unmasked.
  std::string h{static_cast<char>(0x80 | op)};
  if (len < 126) return h + static_cast<char>(len);
  if (len <= 0xffff) return h + '\x7e' + static_cast<char>(len >> 8) + static_cast<char>(len & 0xff);
  h += '\x7f';
  // Eight bytes, highest first: 1 << 20 is written as 00 00 00 00 00 10 00 00.
  for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((len >> shift) & 0xff);
  return h;
}

TEST(WebSocket, MessageLimitOfTheOptionsEndsTheConnectionBeforeThePayloadIsRead) {
  constexpr uint64_t kLimit = 1000;
  // In the fragment case 0x02 starts a binary message without FIN and 0x80 is the final
  // continuation. The lengths 0x01f4 and 0x01f5 are 500 and 501, each under the limit of 1,000 but
  // 1,001 together.
  struct Case {
    const char* name;
    std::string frames;
    bool delivered;
  } cases[] = {
      {"at the limit", frameHeader(kWsBinary, kLimit) + std::string(kLimit, 'x'), true},
      {"one byte over", frameHeader(kWsBinary, kLimit + 1) + std::string(kLimit + 1, 'x'), false},
      // Only the header arrives: the client must refuse it without waiting for a megabyte.
      {"header of a megabyte alone", frameHeader(kWsBinary, 1 << 20), false},
      // Fragments that pass one by one but not together.
      {"fragments over the limit",
       std::string("\x02\x7e\x01\xf4") + std::string(500, 'a') + "\x80\x7e\x01\xf5" + std::string(501, 'b'), false},
  };
  for (const auto& c : cases) {
    auto server = rawFrameServer(c.frames);
    WebSocketOptions opts;
    opts.maxMessageBytes = kLimit;
    auto ws = WebSocket::dial(Context(), "ws://127.0.0.1:" + std::to_string(server->port()) + "/", opts);
    ASSERT_TRUE(ws) << c.name << ": " << ws.error().message();
    // A reader that waited for the payload would end with the context instead.
    auto got = bounded([&] { return (*ws)->read(Context().withTimeout(std::chrono::seconds(5))); });
    if (c.delivered) {
      // The limit itself is allowed; refusal starts one byte above it.
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->data.size(), kLimit) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // The text tells the limit apart from the 5-second deadline, which would fail the read as
      // well.
      EXPECT_NE(got.error().message().find("message too large"), std::string::npos)
          << c.name << ": " << got.error().message();
    }
  }
}

TEST(WebSocket, WriteTimeoutEndsAWriteThePeerNeverReads) {
  // The server takes the upgrade and then reads nothing (until the test ends), so the
  // socket buffers fill.
  std::atomic<bool> testDone{false};
  auto server = std::make_unique<testpeer::ScriptServer>([&](testpeer::PeerConn& p) {
    std::string accept = acceptFor(p.readHead());
    p.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
    // Keeps the connection open without reading for up to 60 seconds, 6,000 naps of 10 ms, and
    // notices the end of the test within one nap.
    for (int i = 0; i < 6000 && !testDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  // Declared after the server and so destroyed before it: the flag is set on every return,
  // including a failed ASSERT, and the script stops napping by the time the server is torn down.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = true; }
  } done{testDone};
  WebSocketOptions opts;
  // Applies to each write separately, so the early ones that fit into the socket buffers succeed.
  opts.writeTimeout = std::chrono::milliseconds(200);
  auto ws = WebSocket::dial(Context(), "ws://127.0.0.1:" + std::to_string(server->port()) + "/", opts);
  ASSERT_TRUE(ws) << ws.error().message();
  const std::string chunk(1 << 20, 'z');
  Status last = ok();
  // Filling the socket buffers takes a few seconds under the sanitizers: a bound of its own.
  auto writing = std::async(std::launch::async, [&] {
    // Stops at the first failure and keeps it in last. The cap of 256 chunks, 256 MiB, is meant to
    // exceed what the buffers can take.
    for (int i = 0; i < 256 && last; ++i) last = (*ws)->write(chunk, true);
  });
  if (writing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "a write blocked past its time-out";
    // The future would wait for the blocked write when destroyed, so failing the test alone would
    // not end it.
    std::abort();
  }
  ASSERT_FALSE(last) << "256 MiB went to a peer that reads nothing";
  // The word shows that the time-out ended the write, not a peer that dropped the connection.
  EXPECT_NE(last.error().message().find("deadline"), std::string::npos) << last.error().message();
}

TEST(WebSocket, FrameLengthsThatWouldWrapAreProtocolErrors) {
  // In the first case 1 + (2^64 - 1) wraps to 0 in 64 bits, so a plain check of the sum would let
  // it through. The second claims 2^63 bytes, while the protocol requires the highest length bit
  // to be zero. The literal is split before "a" because a hex escape would otherwise take that
  // letter as a digit.
  struct Case {
    const char* name;
    std::string frames;
  } cases[] = {
      // One byte of a text message, then a continuation claiming 2^64 - 1 bytes.
      {"wraps the message size", std::string("\x01\x01" "a" "\x80\x7f") + std::string(8, '\xff')},
      {"top bit set", std::string("\x81\x7f\x80") + std::string(7, '\0')},
  };
  for (const auto& c : cases) {
    testpeer::ScriptServer server([&](testpeer::PeerConn& p) {
      std::string accept = acceptFor(p.readHead());
      p.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " + accept + "\r\n\r\n" + c.frames);
      p.waitForClientClose();
    });
    auto ws = WebSocket::dial(Context(), "ws://127.0.0.1:" + std::to_string(server.port()) + "/");
    ASSERT_TRUE(ws) << c.name << ": " << ws.error().message();
    // The context has no deadline, so a reader that believed the length and waited for the payload
    // would run into the bound.
    auto got = bounded([&] { return (*ws)->read(Context()); });
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().message().find("protocol error"), std::string::npos) << c.name << ": " << got.error().message();
  }
}

// A reader's own message bound holds for single frames and for the sum of fragments, and
// refuses before the payload is read.
TEST(WebSocket, MessagesOverTheReadersBoundAreProtocolErrors) {
  // The bound is 8 bytes. The fragments hold 5 and 4, so 9 together. The last case is a header
  // claiming 2^32 bytes with nothing behind it; its explicit length of 10 keeps the zero bytes in
  // the string.
  struct Case {
    const char* name;
    std::string frames;  // as a server sends them: unmasked
    bool accepted;
  } cases[] = {
      {"at the bound", std::string("\x82\x08") + std::string(8, 'a'), true},
      {"one over", std::string("\x82\x09") + std::string(9, 'a'), false},
      {"fragments over", std::string("\x02\x05") + std::string(5, 'a') + "\x80\x04" + std::string(4, 'b'), false},
      {"claims far more than it sends", std::string("\x82\x7f\x00\x00\x00\x01\x00\x00\x00\x00", 10), false},
  };
  for (const auto& c : cases) {
    // Pieces of three bytes split headers and payloads across reads, so the reader has to put them
    // together.
    cv::testing::PieceReader source(c.frames, 3);
    // kServer names the side that sent the frames, which is why unmasked ones are acceptable here.
    WsFrameReader frames(source, {}, WsSender::kServer, 8);
    WsMessageJoiner joiner;
    Result<std::optional<WebSocketMessage>> msg = std::nullopt;
    while (true) {
      // Passing the bytes gathered so far lets the reader apply the bound to the whole message:
      // with 5 held, a header announcing 4 more is refused before its payload is taken.
      auto frame = frames.next(joiner.bytes());
      if (!frame) {
        msg = fail(frame.error());
        break;
      }
      msg = joiner.add(std::move(*frame));
      // An empty optional means that the message still lacks fragments, so the loop goes on until
      // there is an error or a complete message.
      if (!msg || *msg) break;
    }
    if (c.accepted) {
      ASSERT_TRUE(msg && *msg) << c.name << ": " << (msg ? "no message" : msg.error().message());
      EXPECT_EQ((*msg)->data, std::string(8, 'a')) << c.name;
    } else {
      ASSERT_FALSE(msg) << c.name;
      EXPECT_NE(msg.error().message().find("message too large"), std::string::npos) << c.name << ": " << msg.error().message();
    }
  }
}

}  // namespace
}  // namespace cv::net
