#pragma once
// An HTTP(S) server on 127.0.0.1:0 for tests: replies are scripted per method and path,
// and every request is recorded so that a test can wait for it and look at it.
//
//   FakeHttpServer fake;
//   fake.on("GET", "/v1/models", Reply(200).header("Content-Type", "application/json").body("{}"));
//   fake.on("POST", "/stream", Reply(200).chunk("a").pause(50ms).chunk("b"));
//   fake.on("GET", "/hang", Reply().stall());            // until release() or the test ends
//   ... client calls fake.url() + "/v1/models" ...
//   ASSERT_TRUE(fake.waitForRequests(1));
//   EXPECT_EQ(fake.requests()[0].headers.get("Authorization"), "");
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "net/server.hpp"

namespace cv::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string rawQuery;
  net::Headers headers;
  std::string body;  // empty for requests served by a custom handler (they read it themselves)
  std::string remoteAddr;
};

// One scripted reply: its steps run in order. Headers go out with the first step that
// sends anything.
class Reply {
 public:
  explicit Reply(int status = 200) : status_(status) {}

  Reply& header(std::string name, std::string value);
  // Body bytes; when no chunk was flushed before the end, the reply carries a Content-Length.
  Reply& body(std::string data);
  // Body bytes sent and flushed at once (chunked on the wire).
  Reply& chunk(std::string data);
  Reply& pause(Duration d);
  // Hangs until FakeHttpServer::release(), the client leaves or the server stops.
  Reply& stall();
  // Cuts the connection with a TCP reset (what was flushed before stays sent).
  Reply& reset();
  // Announces `advertisedLength` body bytes, sends only `sent`, then closes.
  Reply& closeMidBody(std::string sent, int64_t advertisedLength);

  int status() const { return status_; }

 private:
  friend class FakeHttpServer;
  struct Write {
    std::string data;
    bool flush = false;
  };
  struct Pause {
    Duration d;
  };
  struct Stall {};
  struct Reset {};
  struct Cut {
    std::string sent;
    int64_t advertised;
  };
  using Step = std::variant<Write, Pause, Stall, Reset, Cut>;

  int status_;
  net::Headers headers_;
  std::vector<Step> steps_;
};

class FakeHttpServer {
 public:
  struct Options {
    bool tls = false;  // HTTPS with a freshly made self-signed certificate
    net::ServerOptions server;
  };

  FakeHttpServer();
  explicit FakeHttpServer(Options opts);
  // Releases stalled replies and stops the server; no handler runs after it.
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://...".
  std::string url() const;
  // With TLS: the certificate and its fingerprint (what peers pin).
  const net::TlsIdentity& identity() const { return identity_; }
  const std::string& fingerprint() const { return fingerprint_; }

  // Scripts `method path` ("" for any method) with a reply used for every request, or with
  // a handler of one's own. Replaces an earlier script of the same key.
  void on(const std::string& method, const std::string& path, Reply reply);
  void on(const std::string& method, const std::string& path, net::Handler handler);
  // A reply used once, before the standing one (queued in order).
  void once(const std::string& method, const std::string& path, Reply reply);
  // Requests that match no script get 404 "not scripted" (and are recorded).

  // Ends every stall in progress.
  void release();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
  size_t count(const std::string& method, const std::string& path) const;
  // Waits (bounded, real time) until `n` requests arrived in all, or on `method path`.
  bool waitForRequests(size_t n, Duration timeout = std::chrono::seconds(10)) const;
  bool waitForRequests(const std::string& method, const std::string& path, size_t n,
                       Duration timeout = std::chrono::seconds(10)) const;
  // Stops the server now (clients then see refused connections).
  void stop();

 private:
  struct Script {
    std::deque<Reply> once;
    std::optional<Reply> always;
    net::Handler handler;
  };

  void serve(net::Request& req, net::ResponseWriter& w);
  void play(const Reply& reply, net::Request& req, net::ResponseWriter& w, uint64_t releasesSeen);
  // Until a release after `seen` (the release count when the request came), the request's
  // end or the server's stop: a test that saw the request arrive and then released it
  // never leaves it hanging.
  void stallUntilReleased(const net::Request& req, uint64_t seen);

  mutable std::mutex mu_;  // guards the scripts, the recorded requests and the release count
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Script> scripts_;
  std::vector<RecordedRequest> recorded_;
  uint64_t releases_ = 0;
  bool stopping_ = false;

  net::TlsIdentity identity_;
  std::string fingerprint_;
  std::unique_ptr<net::Server> server_;
  std::thread serving_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace cv::testing
