/*
 * Tests the HTTP server over real sockets on the local machine: reply framing, body reading,
 * time-outs, the connection cap, shutdown, protocol errors and TLS. A typical test starts a
 * LiveServer with a small handler, drives it through RawConn, a curl process or Client, and
 * compares the bytes that come back. Handlers run on server threads, so they mostly report through
 * atomics, strings under a mutex or Signals, and locals they capture by reference are declared
 * before the server so that they outlive it. Signals fix the order of events between handler and
 * test where a sleep would be a guess. The last test runs serveStream on a socket pair instead,
 * without a listener.
 */
#include "net/server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "base/log.hpp"
#include "net/client.hpp"
#include "net/dial.hpp"
#include "net/live_server_test_util.hpp"
#include "net/tls_cert.hpp"
#include "testing/raw_conn.hpp"
#include "testing/temp_dir.hpp"
#include "testing/case_name.hpp"

namespace cv::net {
namespace {

using cv::testing::PrintTo;  // prints each table case by its name

using cv::testing::RawConn;
using testserver::LiveServer;
using namespace std::chrono_literals;

// Threads of this process now.
int threadCount() {
  // Linux lists the thread count as a "Threads:" line in this file. The result is -1 when the file
  // can't be opened or has no such line.
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "Threads: %d", &n) == 1) break;
  std::fclose(f);
  return n;
}

// A one-shot signal between a handler and the test: Context is exactly that.
using Signal = Context;

// Runs a command and reads its standard output with bounded waits.
class Command {
 public:
  // popen hands the text to a shell, so callers may use redirections and a second command after a
  // semicolon.
  explicit Command(const std::string& cmd) : pipe_(::popen(cmd.c_str(), "r")) {}
  ~Command() {
    // pclose waits for the child to exit. A test that gives up early therefore blocks here until
    // curl ends, which is one reason why handlers wait with a limit.
    if (pipe_) ::pclose(pipe_);
  }
  // Reads until `needle` shows up or the time-out passes.
  bool readUntil(std::string_view needle, Duration timeout = 10s) {
    // The deadline is fixed once, so the time-out covers all the reads together and a slow trickle
    // of output can't extend it.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (out_.find(needle) == std::string::npos) {
      // False means the time ran out, the output ended or the command never started. What has
      // arrived so far stays in output() for the failure message.
      if (!readSome(end)) return false;
    }
    return true;
  }
  // True only if the end of the output was seen; after a time-out eof_ is still false and so is
  // the result.
  bool readToEnd(Duration timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!eof_)
      if (!readSome(end)) return eof_;
    return true;
  }
  const std::string& output() const { return out_; }

 private:
  // One bounded step: waits for data, then appends up to 4096 bytes. Meeting the end of the output
  // also returns true, so readUntil looks at its buffer once more, and the next call returns
  // false.
  bool readSome(std::chrono::steady_clock::time_point end) {
    if (!pipe_ || eof_) return false;
    // Whole milliseconds, as poll wants them. Less than one left rounds down to 0 and counts as a
    // time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{::fileno(pipe_), POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    char buf[4096];
    // Reads the descriptor directly and not through stdio: bytes held in a FILE buffer would be
    // invisible to the poll above, which could then wait for data that is already here.
    ssize_t n = ::read(::fileno(pipe_), buf, sizeof buf);
    if (n <= 0) eof_ = true;
    else out_.append(buf, size_t(n));
    return true;
  }
  FILE* pipe_;
  std::string out_;
  bool eof_ = false;
};

// Each header line passed in extra must bring its own "\r\n", as in "Connection: close\r\n"; the
// last "\r\n" added here is the blank line that ends the header.
std::string get(const std::string& path, std::string extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// ---------------------------------------------------------------------------------------

class ServerStreaming : public ::testing::TestWithParam<bool> {};

// The handler flushes one chunk and then blocks on the signal, so the first chunk can reach curl
// in time only if flush really sends it. The test releases the handler after it has seen that
// chunk.
TEST_P(ServerStreaming, FlushedChunksReachCurlBeforeTheReplyEnds) {
  const bool tls = GetParam();
  testing::TempDir dir;
  ServerOptions opts;
  if (tls) {
    auto pair = loadOrGenerateCert(dir.path(), "");
    ASSERT_TRUE(pair.has_value());
    opts.tls = pair->identity;
  }
  Signal secondAllowed;
  LiveServer srv(
      [&](Request&, ResponseWriter& w) {
        (void)w.write("first chunk\n");
        (void)w.flush();
        // A server that held the reply back would keep curl waiting here until the time-out.
        if (!secondAllowed.waitFor(10s)) return;
        (void)w.write("second chunk\n");
      },
      opts);
  std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(srv.port()) + "/stream";
  // --no-buffer makes curl pass data on as it arrives; otherwise its own output buffering into the
  // pipe could hide a chunk that the server did send. -k accepts the generated certificate without
  // any trust setup.
  Command curl("curl -sS -k --no-buffer " + url);
  ASSERT_TRUE(curl.readUntil("first chunk\n")) << curl.output();
  // The handler is still blocked here, so nothing of the second chunk can exist yet.
  EXPECT_EQ(curl.output().find("second"), std::string::npos);
  secondAllowed.cancel();
  ASSERT_TRUE(curl.readToEnd());
  EXPECT_EQ(curl.output(), "first chunk\nsecond chunk\n");
}

// Bool() yields false and true, so the same test runs once over plain TCP and once over TLS.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, ServerStreaming, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// A flush before the handler returns forces the header out while the length is still unknown,
// hence chunks, unless the handler declared a length. Without a flush the server knows the whole
// body when the handler returns and can count its 7 bytes itself.
TEST(ServerFraming, RepliesAreChunkedOnlyWhenTheLengthIsUnknown) {
  LiveServer srv([](Request& req, ResponseWriter& w) {
    if (req.path == "/flushed") {
      (void)w.write("abc");
      (void)w.flush();
      (void)w.write("defg");
    } else if (req.path == "/declared") {
      // Must match the two writes below exactly: 3 bytes and 4 bytes make 7.
      w.headers().set("Content-Length", "7");
      (void)w.write("abc");
      (void)w.flush();
      (void)w.write("defg");
    } else {
      (void)w.write("abcdefg");
    }
  });
  struct Case {
    const char* path;
    const char* framing;
    const char* body;
  } cases[] = {
      {"/flushed", "Transfer-Encoding: chunked", "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"},
      {"/declared", "Content-Length: 7", "abcdefg"},
      {"/small", "Content-Length: 7", "abcdefg"},
  };
  RawConn c(srv.port());  // one keep-alive connection for all three
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    ASSERT_TRUE(c.send(get(tc.path)));
    // The tail starts with the blank line that ends the header, so the body has to follow it
    // directly. For "/flushed" this pins one chunk for each flushed part, 3 and 4 bytes, and then
    // the closing zero chunk.
    std::string tail = std::string("\r\n\r\n") + tc.body;
    ASSERT_TRUE(c.readUntil(tail)) << c.received();
    EXPECT_NE(c.received().find(tc.framing), std::string::npos) << c.received();
    // Drops this reply from the buffer. "/declared" and "/small" expect identical text, so a
    // leftover reply would satisfy the next case before its own answer came.
    c.consume(c.received().find(tail) + tail.size());
  }
}

// Sends 1 MiB of an 8 MiB body and holds back the rest until the handler has counted part of it. A
// server that collected the body before calling the handler would never get past that point.
TEST(ServerBody, LargeUploadReachesTheHandlerWhileTheClientIsStillSending) {
  constexpr size_t kTotal = 8u << 20;
  constexpr size_t kFirstPart = 1u << 20;
  // Atomic because the handler adds to it while the test thread polls it.
  std::atomic<size_t> readSoFar{0};
  LiveServer srv([&](Request& req, ResponseWriter& w) {
    char buf[64 * 1024];
    uint64_t sum = 0;
    for (;;) {
      auto n = req.body->read(buf, sizeof buf);
      // An error and the normal end of the body both stop the loop; a cut upload then shows as a
      // smaller count in the reply.
      if (!n || *n == 0) break;
      for (size_t i = 0; i < *n; ++i) sum += uint8_t(buf[i]);
      readSoFar += *n;
    }
    (void)w.write(std::to_string(readSoFar.load()) + " " + std::to_string(sum));
  });
  RawConn c(srv.port());
  std::string data(kTotal, '\0');
  uint64_t sum = 0;
  for (size_t i = 0; i < kTotal; ++i) {
    // Gives 3, 10, 17 and so on, modulo 256. As 7 is odd, every 256 bytes in a row hold each byte
    // value once, so high and zero bytes are covered too.
    data[i] = char(i * 7 + 3);
    // Both sides add unsigned values; a plain char may be signed and would make bytes from 128 up
    // count as negative.
    sum += uint8_t(data[i]);
  }
  ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n"));
  ASSERT_TRUE(c.send(std::string_view(data).substr(0, kFirstPart)));
  // Only a server that hands the body over as it arrives lets the handler see most of
  // the first part before the rest is sent.
  for (int i = 0; i < 1000 && readSoFar < kFirstPart / 2; ++i) std::this_thread::sleep_for(10ms);
  // The loop above polls for up to 10 s (1000 times 10 ms). Asking for half, 524288 bytes, leaves
  // room for data still on its way.
  ASSERT_GE(readSoFar.load(), kFirstPart / 2);
  ASSERT_TRUE(c.send(std::string_view(data).substr(kFirstPart)));
  // The count shows that nothing was lost and the sum that the content matches, for example not
  // zeros of the right length.
  std::string expect = std::to_string(kTotal) + " " + std::to_string(sum);
  ASSERT_TRUE(c.readUntil(expect)) << c.received().substr(0, 300);
}

// A handler that leaves a large body unread: the connection will close, and the reply says
// so, or a client would send its next request into the closing connection.
TEST(ServerBody, AReplyLeavingALargeBodyUnreadAnnouncesTheClose) {
  LiveServer srv([](Request&, ResponseWriter& w) { w.writeHeader(400); });
  RawConn c(srv.port());
  // 300000 of the declared 1000000 bytes are sent, so 700000 are still owed when the handler
  // answers without reading.
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n" + std::string(300000, 'b')));
  ASSERT_TRUE(c.readUntil("\r\n\r\n")) << c.received();
  EXPECT_TRUE(c.received().starts_with("HTTP/1.1 400")) << c.received();
  EXPECT_NE(c.received().find("Connection: close\r\n"), std::string::npos) << c.received();
}

// An unauthenticated client that declares a huge body and sends nothing still gets its
// answer at once, and the connection ends instead of waiting for the body.
TEST(ServerBody, AReplyIsNotHeldBackByABodyThatNeverComes) {
  LiveServer srv([](Request&, ResponseWriter& w) { w.writeHeader(401); });
  RawConn c(srv.port());
  // The length is above 4294967295, so it also has to survive parsing in more than 32 bits.
  ASSERT_TRUE(c.send("PUT / HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000000\r\n\r\n"));
  ASSERT_TRUE(c.readUntil("\r\n\r\n", 5s)) << c.received();
  EXPECT_TRUE(c.received().starts_with("HTTP/1.1 401")) << c.received();
  EXPECT_NE(c.received().find("Connection: close\r\n"), std::string::npos) << c.received();
  // The client keeps its side open and sends nothing more, so the end of the connection has to
  // come from the server.
  EXPECT_TRUE(c.readUntilClosed(5s));
}

// A small rest of the body is read after the reply, so the connection is kept; a small
// rest that never comes ends the connection after a short wait.
TEST(ServerBody, ASmallUnreadRestIsDrainedAfterTheReply) {
  LiveServer srv([](Request&, ResponseWriter& w) { (void)w.write("early"); });
  RawConn c(srv.port());
  // Ten bytes are declared and none sent: the reply has to leave before the server starts to wait
  // for them.
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n"));
  ASSERT_TRUE(c.readUntil("\r\n\r\nearly", 5s)) << c.received();
  EXPECT_EQ(c.received().find("Connection: close"), std::string::npos) << c.received();
  // The owed ten digits and the next request go out together. If the server did not discard
  // exactly ten bytes, the digits would be taken for the start of the request line.
  ASSERT_TRUE(c.send("0123456789" + get("/again")));
  ASSERT_TRUE(c.readUntil("early", 5s));
  // Removes everything up to the end of the first "early" (5 letters), so that the wait below can
  // be met only by the second reply.
  c.consume(c.received().find("early") + 5);
  ASSERT_TRUE(c.readUntil("early", 5s)) << c.received();  // the second request was served

  RawConn stalled(srv.port());
  // Four of ten bytes arrive and the other six never do, so the server gets its reply out and then
  // has to give up on the rest.
  ASSERT_TRUE(stalled.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123"));
  ASSERT_TRUE(stalled.readUntil("early", 5s));
  EXPECT_TRUE(stalled.readUntilClosed(10s));
}

// A client that stops sending its body is cut after the body read limit, and the handler
// learns why.
TEST(ServerBody, AStalledBodyIsCutAfterTheReadLimit) {
  // Guards seen, which the handler writes on its own thread.
  std::mutex mu;
  std::string seen;
  Signal handled;
  ServerOptions opts;
  opts.bodyReadTimeout = 300ms;
  LiveServer srv(
      [&](Request& req, ResponseWriter& w) {
        auto body = readAll(*req.body);
        std::lock_guard lock(mu);
        seen = body ? "read " + std::to_string(body->size()) : body.error().message();
        // Raised while mu is still held: the test may wake at once, but it then waits for the lock
        // and finds seen complete.
        handled.cancel();
      },
      opts);
  RawConn c(srv.port());
  // Ten of the 100 declared bytes arrive, so the limit has to work in the middle of a body and not
  // just before its first byte.
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nsome of it"));
  ASSERT_TRUE(handled.waitFor(10s));
  {
    std::lock_guard lock(mu);
    // The message carries the configured limit, so this text changes along with bodyReadTimeout.
    EXPECT_EQ(seen, "read body: no data for 300ms");
  }
  EXPECT_TRUE(c.readUntilClosed(5s));
}

// Sends a body in three ways: in chunks, after an interim reply, and as a 3 MiB file from curl.
// The handler answers with the number of bytes it read and the length the request declared.
TEST(ServerBody, ChunkedAndContinueUploadsArriveWhole) {
  LiveServer srv([](Request& req, ResponseWriter& w) {
    auto body = readAll(*req.body);
    (void)w.write(body ? "len=" + std::to_string(body->size()) + " cl=" + std::to_string(req.contentLength)
                       : "error " + body.error().message());
  });
  {
    RawConn c(srv.port());
    ASSERT_TRUE(c.send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
    // The chunks hold 5 and 6 bytes, 11 in all. With chunked coding no length is declared, and
    // contentLength is -1.
    ASSERT_TRUE(c.readUntil("len=11 cl=-1")) << c.received();
  }
  {
    // The client waits for "100 Continue" before it sends the body.
    RawConn c(srv.port());
    ASSERT_TRUE(c.send("POST /e HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    ASSERT_TRUE(c.readUntil("HTTP/1.1 100 Continue\r\n\r\n")) << c.received();
    // Sent only after the interim reply is in; a server that waited silently for the body would
    // have failed the step before.
    ASSERT_TRUE(c.send("data"));
    ASSERT_TRUE(c.readUntil("len=4 cl=4")) << c.received();
  }
  {
    testing::TempDir dir;
    std::string file = dir.file("upload.bin");
    FILE* f = std::fopen(file.c_str(), "wb");
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 3; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
    // Closing writes out what stdio still buffers, so it has to happen before curl opens the file.
    std::fclose(f);
    Command curl("curl -sS --data-binary @" + file + " http://127.0.0.1:" + std::to_string(srv.port()) + "/big");
    ASSERT_TRUE(curl.readToEnd());
    // 3 times 1048576 bytes is 3145728. Both numbers must agree, as curl knows the file size and
    // declares it.
    EXPECT_EQ(curl.output(), "len=3145728 cl=3145728");
  }
}

// ---------------------------------------------------------------------------------------

struct TimeoutCase {
  // Also becomes the suffix of the test name, so it must be unique in the table and made of
  // letters, digits or underscores.
  const char* name;
  std::string sendFirst;  // then silence
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TimeoutCase.
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class ServerTimeouts : public ::testing::TestWithParam<TimeoutCase> {};

// The header limit has to cover a client that sends nothing as well as one that stops halfway
// through a header.
TEST_P(ServerTimeouts, SilentClientIsDisconnected) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  opts.readHeaderTimeout = 200ms;
  LiveServer srv([&](Request&, ResponseWriter& w) { ++calls; }, opts);
  RawConn c(srv.port());
  if (!GetParam().sendFirst.empty()) {
    ASSERT_TRUE(c.send(GetParam().sendFirst));
  }
  ASSERT_TRUE(c.readUntilClosed(5s));
  // The connection ends without any reply, not even an error status.
  EXPECT_EQ(c.received(), "");
  EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerTimeouts,
                         ::testing::Values(TimeoutCase{"NothingSent", ""},
                                           TimeoutCase{"HalfAHeader", "GET / HTTP/1.1\r\nHost: t\r\n"}),
                         [](const auto& info) { return info.param.name; });

// At the cap a new connection ends the oldest idle one; when all are busy it is turned away.
TEST(ServerConnections, TheCapMakesRoomFromIdleConnectionsOnly) {
  Signal release;
  // Counts the handlers that have reached the hold, so the test can tell when all connections are
  // really in use.
  std::atomic<int> busy{0};
  ServerOptions opts;
  opts.maxConnections = 3;
  LiveServer srv(
      [&](Request& req, ResponseWriter& w) {
        if (req.path == "/hold") {
          ++busy;
          release.waitFor(10s);
        }
        (void)w.write("ok");
      },
      opts);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 3; i++) {
    idle.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(idle.back()->send(get("/")));
    ASSERT_TRUE(idle.back()->readUntil("\r\n\r\nok"));  // served, then kept alive and idle
  }
  // A connection counts as idle once its handler has returned, a moment after its reply
  // left: a newcomer arriving in that moment finds every connection busy and is turned
  // away, so a refused newcomer tries again.
  std::unique_ptr<RawConn> admitted;
  // A refused newcomer is destroyed at the end of its round, which closes its socket, so failed
  // attempts don't pile up against the cap of 3.
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    auto newcomer = std::make_unique<RawConn>(srv.port());
    ASSERT_TRUE(newcomer->send(get("/")));
    if (newcomer->readUntil("\r\n\r\nok", 5s)) admitted = std::move(newcomer);
    else std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(admitted) << "no newcomer was served at the cap";
  RawConn& newcomer = *admitted;
  // All three are idle, and the first one served has been idle longest.
  EXPECT_TRUE(idle[0]->readUntilClosed(5s));  // the oldest idle one made room

  // Now every connection is busy: a further one is closed without a reply.
  std::vector<std::unique_ptr<RawConn>> held;
  for (auto* c : {idle[1].get(), idle[2].get(), &newcomer}) ASSERT_TRUE(c->send(get("/hold")));
  for (int i = 0; i < 500 && busy < 3; i++) std::this_thread::sleep_for(10ms);
  // All three must be inside their handlers before the next connection arrives; with one still
  // idle, the server would cut that one and admit the newcomer.
  ASSERT_EQ(busy, 3);
  RawConn refused(srv.port());
  EXPECT_TRUE(refused.readUntilClosed(5s));
  EXPECT_EQ(refused.received(), "");
  // The reply from its admission is still in the buffer and would satisfy the last check before
  // the held request is answered.
  newcomer.consume(newcomer.received().size());
  release.cancel();
  // The refusal must not have disturbed a request that was already running.
  EXPECT_TRUE(newcomer.readUntil("\r\n\r\nok", 5s)) << newcomer.received();
}

// Many silent connections against the default limits: threads stay bounded and a real
// request is still served.
TEST(ServerConnections, ManySilentConnectionsLeaveRoomForARealRequest) {
  ServerOptions opts;
  // The cap applied here is 64, and 600 connections are opened against it. They have sent no
  // request, so the server must be willing to cut such connections as well.
  opts.maxConnections = 64;
  LiveServer srv([](Request&, ResponseWriter& w) { (void)w.write("served"); }, opts);
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 600; i++) {
    silent.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  RawConn real(srv.port());
  ASSERT_TRUE(real.send(get("/")));
  EXPECT_TRUE(real.readUntil("served", 10s)) << real.received();
  // Connections cut to make room end on their own threads; give them a moment.
  int threads = threadCount();
  for (int i = 0; i < 200 && threads > 64 + 16; i++) {
    std::this_thread::sleep_for(25ms);
    threads = threadCount();
  }
  // The count covers the whole process, the test's own threads included; 16 is the allowance on
  // top of one thread for each permitted connection.
  EXPECT_LE(threads, 64 + 16);
}

// Kept-alive connections wait for their next request without a thread each: 2,000 of them
// leave the thread count where it was, each is served again when its next request comes,
// and a newcomer is served at once.
TEST(ServerConnections, TwoThousandIdleConnectionsHoldNoThreads) {
  ServerOptions opts;
  // Well above the 2000 connections opened below, so none of them is cut to make room. Client and
  // server share this process, so each connection takes up a descriptor at both ends.
  opts.maxConnections = 4000;
  LiveServer srv([](Request&, ResponseWriter& w) { (void)w.write("ok"); }, opts);
  // Taken after the server has started, so that its standing threads belong to the baseline.
  int before = threadCount();
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 2000; i++) {
    idle.push_back(std::make_unique<RawConn>(srv.port()));
    ASSERT_TRUE(idle.back()->send(get("/")));
    // Waiting for the reply makes sure that each connection has been served once and is now
    // between requests, not merely accepted.
    ASSERT_TRUE(idle.back()->readUntil("\r\n\r\nok")) << i;
  }
  // An allowance of 32 absorbs a few threads that are still finishing, yet is far below one thread
  // per connection.
  EXPECT_LE(threadCount() - before, 32);
  RawConn newcomer(srv.port());
  ASSERT_TRUE(newcomer.send(get("/")));
  EXPECT_TRUE(newcomer.readUntil("\r\n\r\nok", 10s)) << newcomer.received();
  // Every 97th connection is tried: 0, 97, 194 and on to 1940, which makes 21 samples from the
  // whole range.
  for (size_t i = 0; i < idle.size(); i += 97) {
    auto& c = *idle[i];
    // Drops the first reply, so the "ok" awaited below can come only from the new request.
    c.consume(c.received().size());
    ASSERT_TRUE(c.send(get("/again")));
    EXPECT_TRUE(c.readUntil("\r\n\r\nok", 10s)) << i << ": " << c.received();
  }
}

// With no linger every pause parks the connection: requests after pauses, a pipelined pair
// that arrives while parked, and TLS sessions all carry on where they were.
TEST(ServerConnections, ParkedConnectionsCarryOn) {
  ServerOptions opts;
  opts.keepAliveLinger = Duration::zero();
  LiveServer srv([](Request& req, ResponseWriter& w) { (void)w.write("path=" + req.path); }, opts);
  RawConn c(srv.port());
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(c.send(get("/p" + std::to_string(i))));
    ASSERT_TRUE(c.readUntil("path=/p" + std::to_string(i))) << c.received();
    // Long enough for the server to finish the request and park the connection before the next one
    // comes.
    std::this_thread::sleep_for(20ms);
  }
  c.consume(c.received().size());
  // Both requests arrive together, so the second may already be in the server's buffer when the
  // first is done. Waiting for the socket to turn readable would then miss it, since no more bytes
  // follow.
  ASSERT_TRUE(c.send(get("/a") + get("/b")));
  EXPECT_TRUE(c.readUntil("path=/b")) << c.received();
  EXPECT_NE(c.received().find("path=/a"), std::string::npos);

  testing::TempDir dir;
  auto pair = loadOrGenerateCert(dir.path(), "");
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  // Copies the options with their zero linger, so the TLS connections are parked between requests
  // as well.
  ServerOptions tlsOpts = opts;
  tlsOpts.tls = pair->identity;
  LiveServer secure([](Request& req, ResponseWriter& w) { (void)w.write(req.tls ? "secure" : "plain"); }, tlsOpts);
  ClientOptions co;
  // Trust rests on the fingerprint of the generated certificate, not on a certificate authority.
  co.pinnedSha256 = pair->fingerprint;
  Client client(co);
  for (int i = 0; i < 3; i++) {
    ClientRequest r;
    r.url = "https://127.0.0.1:" + std::to_string(secure.port()) + "/";
    auto res = client.send(Context(), std::move(r));
    ASSERT_TRUE(res.has_value()) << res.error().message();
    // The body is read to its end before the close, so nothing of this reply is left on the
    // connection when the next round reuses it.
    auto body = (*res)->readAll();
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_EQ(*body, "secure");
    (*res)->close();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(client.stats().open, 1u);  // one TLS session, woken from parking each time
}

// A TLS client that sends a piece of a record and stalls is cut by the read-header limit:
// the socket turning readable must not let the server wait for the rest without one.
TEST(ServerConnections, AStalledTlsRecordIsCutByTheHeaderLimit) {
  testing::TempDir dir;
  auto pair = loadOrGenerateCert(dir.path(), "");
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  ServerOptions opts;
  opts.tls = pair->identity;
  opts.readHeaderTimeout = 300ms;
  LiveServer srv([](Request&, ResponseWriter& w) { (void)w.write("ok"); }, opts);

  // Passes everything through until told to stall, then only the first bytes of a write.
  struct StallingStream final : ByteStream {
    std::unique_ptr<Conn> inner;
    // Shared with the test, which flips it after the handshake while the stream itself is owned by
    // the TLS connection.
    std::shared_ptr<std::atomic<bool>> stall;
    Result<size_t> read(char* buf, size_t cap) override { return inner->read(buf, cap); }
    Status write(std::string_view data) override {
      // Three bytes are less than the 5-byte header of a TLS record, so the server sees a readable
      // socket but can't even learn the record's length. The caller gets the status of the short
      // write and takes its data as sent.
      if (*stall) return inner->write(data.substr(0, 3));
      return inner->write(data);
    }
    void close() override { inner->close(); }
  };
  auto stall = std::make_shared<std::atomic<bool>>(false);
  DialOptions d;
  auto trust = TlsTrust::make(pair->fingerprint, "");
  ASSERT_TRUE(trust.has_value()) << trust.error().message();
  d.tls = *trust;
  // Supplies the byte stream that the TLS layer of the outer dial runs on. The inner dial uses
  // default options, so it makes a plain connection and does not come back to this dialer.
  d.dialer = [port = srv.port(), stall](const Context& ctx, const std::string&, int) -> Result<std::unique_ptr<ByteStream>> {
    auto plain = dial(ctx, "127.0.0.1", port, DialOptions{});
    if (!plain) return fail(plain.error());
    auto s = std::make_unique<StallingStream>();
    s->inner = std::move(*plain);
    s->stall = stall;
    return std::unique_ptr<ByteStream>(std::move(s));
  };
  // One limit of 10 s for the whole exchange, far above the 300 ms header limit, so the two
  // outcomes can be told apart.
  Context bound = Context().withTimeout(10s);
  auto conn = dial(bound, "127.0.0.1", srv.port(), d);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  *stall = true;
  ASSERT_TRUE((*conn)->write(get("/")).has_value());
  // Ends the read below when the limit passes, so a server that keeps the connection makes the
  // test fail instead of hang.
  CancelHook hook = (*conn)->interruptOn(bound);
  char buf[256];
  auto n = (*conn)->read(buf, sizeof buf);
  // If bound has ended, the read was stopped by the hook and not by the server.
  EXPECT_FALSE(bound.done()) << "the server held the connection past the header limit";
  // A cut connection may show as an error or as a plain end of data; both are accepted, but no
  // reply bytes are.
  EXPECT_TRUE(!n || *n == 0);
}

// Here a full request has been answered first, so it is the idle limit that ends the connection
// and not the one for reading a header.
TEST(ServerTimeoutsIdle, KeptAliveConnectionClosesAfterIdleTime) {
  ServerOptions opts;
  opts.idleTimeout = 200ms;
  LiveServer srv([](Request&, ResponseWriter& w) { (void)w.write("ok"); }, opts);
  RawConn c(srv.port());
  ASSERT_TRUE(c.send(get("/")));
  ASSERT_TRUE(c.readUntil("\r\n\r\nok"));
  ASSERT_TRUE(c.readUntilClosed(5s));
}

// ---------------------------------------------------------------------------------------

TEST(ServerShutdown, WaitsForAnOpenRequestThenStops) {
  Signal entered, finish;
  LiveServer srv([&](Request&, ResponseWriter& w) {
    entered.cancel();
    finish.waitFor(10s);
    (void)w.write("done");
  });
  RawConn c(srv.port());
  ASSERT_TRUE(c.send(get("/slow")));
  ASSERT_TRUE(entered.waitFor(10s));
  std::atomic<bool> shutdownReturned{false};
  Status result;
  // shutdown blocks until the open request is done, so it runs on its own thread while the test
  // watches it.
  std::thread stopper([&] {
    result = srv.server->shutdown(10s);
    shutdownReturned = true;
  });
  // Gives the stopper time to get into shutdown; otherwise the check below would prove nothing.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(shutdownReturned) << "shutdown did not wait for the open request";
  // New connections are no longer accepted.
  RawConn late(srv.port());
  // Two outcomes are fine: the connect fails, or the system completes it and it is then closed
  // without being served.
  EXPECT_TRUE(!late.connected() || late.readUntilClosed(5s));
  finish.cancel();
  stopper.join();
  // result is a plain variable written by the stopper, so it may be read only after the join.
  EXPECT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(c.readUntil("\r\n\r\ndone")) << c.received();
  // The handler wrote its reply during the shutdown, so the reply has to tell the client not to
  // reuse the connection.
  EXPECT_NE(c.received().find("Connection: close"), std::string::npos);
  ASSERT_TRUE(c.readUntilClosed(5s));
  // The serving thread fills in served, so it has to be joined before the value is read.
  srv.serving.join();
  EXPECT_TRUE(srv.served.error().is(errServerClosed()));
}

// Once the server object is gone, nothing of it may live on in a connection thread: a late
// destructor there would free the handler and the TLS context while the process moves on.
TEST(ServerShutdown, NothingOutlivesTheServerObject) {
  // A late destructor is a matter of timing, so one round could miss it; 50 rounds give it more
  // chances to show.
  for (int round = 0; round < 50; ++round) {
    auto token = std::make_shared<int>(round);
    std::weak_ptr<int> watch = token;
    {
      LiveServer srv([token](Request&, ResponseWriter& w) { (void)w.write("ok"); });
      // From here on only the copies of the handler keep the token alive, so its end marks the end
      // of the last copy.
      token.reset();
      RawConn c(srv.port());
      // Makes the server end the connection itself, so its thread may still be winding up while
      // the server object is destroyed.
      ASSERT_TRUE(c.send(get("/", "Connection: close\r\n")));
      ASSERT_TRUE(c.readUntilClosed(5s)) << c.received();
    }
    ASSERT_TRUE(watch.expired()) << "the handler outlived its server in round " << round;
  }
}

TEST(ServerShutdown, CutsAHungRequestAfterTheGrace) {
  Signal entered;
  std::atomic<bool> sawCancel{false};
  LiveServer srv([&](Request& req, ResponseWriter& w) {
    (void)w.write("partial");
    (void)w.flush();
    entered.cancel();
    // True if the context ended and false if the 30 s ran out. Only the shutdown can end it here,
    // as the client stays connected.
    sawCancel = req.ctx.waitFor(30s);
  });
  RawConn c(srv.port());
  ASSERT_TRUE(c.send(get("/hang")));
  ASSERT_TRUE(entered.waitFor(10s));
  // The grace is far shorter than the handler's wait, so shutdown has to cancel the request and
  // report the missed deadline.
  auto result = srv.server->shutdown(100ms);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(errDeadlineExceeded()));
  // Read right after shutdown returns, so shutdown must not return before the cancelled handler
  // has finished.
  EXPECT_TRUE(sawCancel);
  ASSERT_TRUE(c.readUntilClosed(5s));
  // The flushed reply is chunked, and a zero chunk would mark it as complete; without one the
  // client can tell that it was cut.
  EXPECT_EQ(c.received().find("0\r\n\r\n"), std::string::npos) << "a cut reply must not look complete";
}

TEST(ServerShutdown, CancellationInterruptsABlockedBodyRead) {
  Signal reading;
  std::string readError;
  LiveServer srv([&](Request& req, ResponseWriter&) {
    char buf[100];
    // Takes what has arrived of the ten bytes sent; the other 90 never come.
    auto first = req.body->read(buf, sizeof buf);
    reading.cancel();
    auto second = req.body->read(buf, sizeof buf);  // blocks: the client sends no more
    if (!second) readError = second.error().message();
  });
  RawConn c(srv.port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789"));
  ASSERT_TRUE(reading.waitFor(10s));
  (void)srv.server->shutdown(50ms);
  // readError has no lock: this is sound only because shutdown waits for the handler, even when
  // the grace of 50 ms is over.
  EXPECT_EQ(readError, "context canceled");
}

TEST(ServerClientGone, HandlerContextEndsWhenTheClientDisconnects) {
  Signal entered;
  std::atomic<bool> sawEnd{false};
  LiveServer srv([&](Request& req, ResponseWriter& w) {
    entered.cancel();
    // No write: the server must notice the hang-up by itself.
    sawEnd = req.ctx.waitFor(10s);
  });
  {
    // The scope closes the client's socket while the handler is still waiting, after entered has
    // shown that it is running.
    RawConn c(srv.port());
    ASSERT_TRUE(c.send(get("/wait")));
    ASSERT_TRUE(entered.waitFor(10s));
  }
  // Polls for up to 5 s, less than the handler's own 10 s wait, so only a noticed hang-up can set
  // sawEnd in time.
  for (int i = 0; i < 500 && !sawEnd; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(sawEnd);
}

TEST(ServerClientGone, WriteToAClosedClientFailsAndEndsTheContext) {
  Signal entered, clientClosed;
  std::atomic<bool> writeFailed{false}, ctxDone{false};
  LiveServer srv([&](Request& req, ResponseWriter& w) {
    (void)w.flush();
    entered.cancel();
    clientClosed.waitFor(10s);
    std::string block(64 * 1024, 'x');
    // Up to 2000 blocks of 64 KiB, 125 MiB in all: far more than socket buffers take in, so the
    // writes can't all succeed without a reader.
    for (int i = 0; i < 2000; ++i) {
      if (!w.write(block)) {
        writeFailed = true;
        break;
      }
    }
    ctxDone = req.ctx.done();
  });
  {
    RawConn c(srv.port());
    ASSERT_TRUE(c.send(get("/big")));
    ASSERT_TRUE(entered.waitFor(10s));
  }
  // Raised only after the scope above has closed the socket, so the handler's large writes start
  // with the client already gone.
  clientClosed.cancel();
  // The checks below rely on the handler having finished by the time close returns.
  srv.server->close();
  EXPECT_TRUE(writeFailed);
  EXPECT_TRUE(ctxDone);
}

// ---------------------------------------------------------------------------------------

TEST(ServerProtocol, PipelinedKeepAliveAndHttp10) {
  LiveServer srv([](Request& req, ResponseWriter& w) {
    if (req.path == "/stream") {
      (void)w.write("s1");
      (void)w.flush();
      (void)w.write("s2");
      return;
    }
    (void)w.write("path=" + req.path + " q=" + req.query("q"));
  });
  {
    RawConn c(srv.port());
    // Both requests go out in one send. The second also shows that "%20" in a query value arrives
    // as a space.
    ASSERT_TRUE(c.send(get("/a?q=1") + get("/b?q=x%20y")));
    ASSERT_TRUE(c.readUntil("path=/a q=1"));
    ASSERT_TRUE(c.readUntil("path=/b q=x y"));
    EXPECT_FALSE(c.closed());
  }
  {
    RawConn c(srv.port());
    // HTTP/1.0 needs no Host header and does not keep the connection unless asked, so the server
    // closes after the reply.
    ASSERT_TRUE(c.send("GET /old HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(c.readUntilClosed());
    EXPECT_NE(c.received().find("Connection: close"), std::string::npos);
    EXPECT_NE(c.received().find("path=/old"), std::string::npos);
  }
  {
    // HTTP/1.0 has no chunks: a streamed reply ends with the connection.
    RawConn c(srv.port());
    ASSERT_TRUE(c.send("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    ASSERT_TRUE(c.readUntilClosed());
    EXPECT_EQ(c.received().find("chunked"), std::string::npos);
    // The two parts stand directly after the header with no chunk sizes between them. Despite the
    // keep-alive request, closing is the only way left to mark the end of this body.
    EXPECT_TRUE(c.received().ends_with("\r\n\r\ns1s2")) << c.received();
  }
}

// request is a bare pointer, so its text must live as long as the test runs; string literals and
// the namespace-scope kHugeHeader do.
struct BadRequestCase {
  const char* name;
  const char* request;
  int status;
};

void PrintTo(const BadRequestCase& c, std::ostream* os) { *os << c.name; }

class ServerBadRequests : public ::testing::TestWithParam<BadRequestCase> {};

TEST_P(ServerBadRequests, AnsweredAndClosed) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  // Lowered so that the 8000-byte field in kHugeHeader is over the limit, while the other requests
  // stay far below it.
  opts.maxHeaderBytes = 4096;
  LiveServer srv([&](Request&, ResponseWriter&) { ++calls; }, opts);
  RawConn c(srv.port());
  ASSERT_TRUE(c.send(GetParam().request));
  ASSERT_TRUE(c.readUntilClosed());
  EXPECT_TRUE(c.received().starts_with("HTTP/1.1 " + std::to_string(GetParam().status))) << c.received();
  // The refusal has to come before the handler, also for bytes that follow a bad request and look
  // like a second one.
  EXPECT_EQ(calls, 0);
}

// Defined above the table, because the table keeps a pointer into this string.
const std::string kHugeHeader = "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n";

// Several cases leave the end of the body unclear, such as a length together with chunked coding,
// or a last coding other than chunked. A server that guessed could take body bytes for the next
// request, so these must get 400 and a close. "xchunked" is there because a test for the ending
// alone would accept it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerBadRequests,
    ::testing::Values(BadRequestCase{"Garbage", "GARBAGE\r\n\r\n", 400},
                      BadRequestCase{"BadLength", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n", 400},
                      BadRequestCase{"LengthAndChunked",
                                     "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                                     400},
                      BadRequestCase{"NoHost", "GET / HTTP/1.1\r\n\r\n", 400},
                      BadRequestCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
                      BadRequestCase{"LastCodingNotChunked",
                                     "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
                                     400},
                      BadRequestCase{"LookalikeCoding",
                                     "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n", 400},
                      BadRequestCase{"ChunkedThenIdentityWithLength",
                                     "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n"
                                     "Content-Length: 5\r\n\r\nhello",
                                     400},
                      BadRequestCase{"IdentityWithoutLength",
                                     "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n"
                                     "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
                                     400},
                      BadRequestCase{"HeaderTooLarge", kHugeHeader.c_str(), 431}),
    [](const auto& info) { return info.param.name; });

// Within the default header limit, a single field over 64 KiB is more than the parser can
// hold; it must be a refusal, not an exception on a connection thread.
TEST(ServerProtocol, FieldsTooLongForTheParserAreRefusedAndTheServerLivesOn) {
  std::atomic<int> calls{0};
  LiveServer srv([&](Request& req, ResponseWriter& w) {
    ++calls;
    auto body = readAll(*req.body, 1 << 20);
    (void)w.write(body ? "read " + *body : "failed " + body.error().message());
  });
  // 70000 bytes is above 64 KiB, which is 65536.
  std::string longValue(70000, 'a');
  {
    RawConn c(srv.port());
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: t\r\nX-Long: " + longValue + "\r\n\r\n"));
    ASSERT_TRUE(c.readUntilClosed());
    EXPECT_TRUE(c.received().starts_with("HTTP/1.1 431")) << c.received().substr(0, 80);
  }
  {
    RawConn c(srv.port());
    // The long field sits in the trailer, after the header was accepted and the handler started.
    // It is too late for a 431, so the handler gets the refusal as a failed body read.
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3\r\nabc\r\n0\r\nX-Trailer: " + longValue + "\r\n\r\n"));
    ASSERT_TRUE(c.readUntilClosed());
    EXPECT_NE(c.received().find("failed"), std::string::npos) << c.received().substr(0, 200);
  }
  RawConn after(srv.port());
  ASSERT_TRUE(after.send(get("/")));
  EXPECT_TRUE(after.readUntil("read ")) << after.received();
  // The request with the trailer and the last GET make two; the one answered with 431 never got to
  // the handler.
  EXPECT_EQ(calls, 2);
}

// A client that shuts down its sending side after the request still reads the reply.
TEST(ServerProtocol, HalfClosedClientStillGetsItsReply) {
  LiveServer srv([](Request&, ResponseWriter& w) {
    std::this_thread::sleep_for(50ms);  // the hang-up is seen before the reply is written
    (void)w.write("answer");
  });
  RawConn c(srv.port());
  ASSERT_TRUE(c.send(get("/")));
  // The server now reads an end of data, which must not be taken for a client that has gone away.
  c.shutdownWrite();
  ASSERT_TRUE(c.readUntilClosed());
  EXPECT_NE(c.received().find("\r\n\r\nanswer"), std::string::npos) << c.received();
}

// Writing past a declared length fails the write; the handler may ignore that and return.
TEST(ServerProtocol, WritingPastTheDeclaredLengthFailsWithoutBreakingTheServer) {
  struct Case {
    const char* name;
    std::function<void(ResponseWriter&)> handler;
  } cases[] = {
      {"large write", [](ResponseWriter& w) {
         w.headers().set("Content-Length", "10");
         // 40000 bytes against 10 declared: the write itself has to report the failure.
         EXPECT_FALSE(w.write(std::string(40000, 'x')));
       }},
      {"small write and two flushes", [](ResponseWriter& w) {
         w.headers().set("Content-Length", "2");
         (void)w.write("too long");
         // The 8 bytes against 2 declared may sit in a buffer first, so the write's result is
         // ignored and the error is expected at the flush. It has to stay: a second flush must not
         // succeed either.
         EXPECT_FALSE(w.flush());
         EXPECT_FALSE(w.flush());
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LiveServer srv([&](Request&, ResponseWriter& w) { tc.handler(w); });
    RawConn c(srv.port());
    ASSERT_TRUE(c.send(get("/")));
    ASSERT_TRUE(c.readUntilClosed());
    // This run of letters is longer than the ten declared bytes, so finding it would mean that
    // surplus data went out.
    EXPECT_EQ(c.received().find("xxxxxxxxxxx"), std::string::npos);
    // A fresh connection shows that the server still accepts and answers after the handler's
    // mistake.
    RawConn next(srv.port());
    ASSERT_TRUE(next.send(get("/")));
    EXPECT_TRUE(next.readUntilClosed());
  }
}

TEST(ServerProtocol, ThrowingHandlerGets500AndALogLine) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::setSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  LiveServer srv([](Request&, ResponseWriter&) { throw std::runtime_error("boom"); });
  RawConn c(srv.port());
  ASSERT_TRUE(c.send(get("/x")));
  ASSERT_TRUE(c.readUntil("Internal Server Error\n"));
  EXPECT_TRUE(c.received().starts_with("HTTP/1.1 500 "));
  // The sink refers to lines and mu, so it is removed before they go out of scope. As this happens
  // right after the reply, the log line has to be written before the reply is sent.
  log::setSink(nullptr);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("GET /x"), std::string::npos);
  EXPECT_NE(lines[0].find("boom"), std::string::npos);
}

TEST(ServerProtocol, HeadGetsHeadersWithoutBody) {
  LiveServer srv([](Request&, ResponseWriter& w) { (void)w.write("hello"); });
  RawConn c(srv.port());
  // A GET follows in the same send, so anything the server wrongly sent as a HEAD body would stand
  // in front of the second reply.
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n" + get("/next")));
  ASSERT_TRUE(c.readUntil("\r\n\r\nhello"));  // the GET's body
  auto headEnd = c.received().find("\r\n\r\n");
  // The header must still give the 5 bytes of "hello" that a GET would have returned.
  EXPECT_NE(c.received().substr(0, headEnd).find("Content-Length: 5"), std::string::npos);
  // Skips the 4 bytes of the blank line; the next reply has to begin right there.
  EXPECT_TRUE(c.received().substr(headEnd + 4).starts_with("HTTP/1.1 200")) << c.received();
}

// ---------------------------------------------------------------------------------------

TEST(ServerTls, ServesHttpsWithTheGivenIdentity) {
  testing::TempDir dir;
  auto pair = loadOrGenerateCert(dir.path(), "");
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  ServerOptions opts;
  opts.tls = pair->identity;
  LiveServer srv([](Request& req, ResponseWriter& w) { (void)w.write(req.tls ? "secure" : "plain"); }, opts);
  std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/";
  // Without -k curl really checks the certificate, against the file that loadOrGenerateCert left
  // in the directory. Errors are sent to the same pipe, so they show up in a failed comparison.
  Command ok("curl -sS --cacert " + dir.path() + "/.tls/cert.pem " + url + " 2>&1");
  ASSERT_TRUE(ok.readToEnd());
  EXPECT_EQ(ok.output(), "secure");
  // TLS 1.1 is refused by the server itself (the client would offer it).
  std::vector<std::string> lines;
  std::mutex mu;
  log::setSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  // The shell adds curl's exit status to the output, which is how the check for " exit=0" below
  // can tell failure from success.
  Command old("curl -sS -k --tls-max 1.1 " + url + " 2>&1; echo \" exit=$?\"");
  ASSERT_TRUE(old.readToEnd());
  // The server logs the failed handshake on its own thread, possibly after curl has ended.
  for (int i = 0; i < 500; i++) {
    {
      std::lock_guard lock(mu);
      if (!lines.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  log::setSink(nullptr);
  EXPECT_EQ(old.output().find("secure"), std::string::npos) << old.output();
  EXPECT_EQ(old.output().find(" exit=0"), std::string::npos) << old.output();
  std::lock_guard lock(mu);
  // The sink was set after the successful request, so the one line has to belong to the refused
  // handshake.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("TLS handshake error from 127.0.0.1:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("unsupported protocol"), std::string::npos) << lines[0];
}

TEST(ServerTls, MismatchedKeyIsRefusedAtListen) {
  testing::TempDir a, b;
  auto one = loadOrGenerateCert(a.path(), "");
  auto two = loadOrGenerateCert(b.path(), "");
  ASSERT_TRUE(one && two);
  ServerOptions opts;
  // Takes the certificate from one pair and the key from another; each is valid by itself, and
  // only the combination is wrong.
  opts.tls = TlsIdentity{one->identity.certPem, two->identity.keyPem};
  // The mismatch has to surface here, when the server is set up, and not at a client's first
  // handshake. Port 0 lets the system pick a free one.
  auto s = Server::listen("127.0.0.1", 0, opts, [](Request&, ResponseWriter&) {});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message().starts_with("tls:")) << s.error().message();
}

// ---------------------------------------------------------------------------------------

// A ByteStream over one end of a socket pair.
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  // The stream owns the descriptor from construction on, so the caller must not close it as well.
  ~SocketStream() override { ::close(fd_); }
  Result<size_t> read(char* buf, size_t cap) override {
    ssize_t n = ::read(fd_, buf, cap);
    if (n < 0) return fail("read failed");
    // 0 stands for the end of the stream, when the other side has closed.
    return size_t(n);
  }
  Status write(std::string_view data) override {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end the
    // whole test process. A partial send counts as a failure too.
    if (::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) != ssize_t(data.size())) return fail("write failed");
    return ok();
  }
  // Only shuts the socket down, which wakes a read blocked on another thread. The number stays
  // taken until the destructor, so no other descriptor can get it while a reader still uses it.
  void close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

// First checks a normal request, then cancels the context while a handler is blocked in a body
// read. Both the read and serveStream itself have to end.
TEST(ServeStream, ServesRequestsAndStopsWhenTheContextEnds) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SocketStream serverSide(fds[0]);
  Context ctx;
  Signal blocked;
  std::string bodyError;
  Handler h = [&](Request& req, ResponseWriter& w) {
    if (req.path == "/echo") {
      auto body = readAll(*req.body);
      (void)w.write("got " + body.value_or("?"));
      return;
    }
    char buf[16];
    (void)req.body->read(buf, 1);
    // Raised once the single byte sent has been read, so the next read has to wait for the nine
    // that never come.
    blocked.cancel();
    auto r = req.body->read(buf, sizeof buf);
    if (!r) bodyError = r.error().message();
  };
  std::thread serving([&] { serveStream(serverSide, h, ctx); });

  auto send = [&](std::string_view s) { return ::send(fds[1], s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); };
  ASSERT_TRUE(send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"));
  std::string got;
  // Up to 100 polls of 100 ms, about 10 s. The reply may arrive in pieces, so the search runs over
  // everything gathered so far.
  for (int i = 0; i < 100 && got.find("got abc") == std::string::npos; ++i) {
    pollfd p{fds[1], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[1024];
    ssize_t n = ::read(fds[1], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  EXPECT_NE(got.find("got abc"), std::string::npos) << got;

  ASSERT_TRUE(send("POST /block HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nx"));
  ASSERT_TRUE(blocked.waitFor(10s));
  ctx.cancel();
  // Returns only if serveStream has ended. It also makes bodyError, written on that thread, ready
  // to be read.
  serving.join();
  EXPECT_EQ(bodyError, "context canceled");
  ::close(fds[1]);
}

}  // namespace
}  // namespace cv::net
