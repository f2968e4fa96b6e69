/*
 * Plays scripted HTTP replies on a loopback port and records the requests that arrive. A Reply is
 * a list of steps built by chained calls; serve() picks one by method and path, records the
 * request and hands the steps to play(). Test threads and request handlers share the scripts, the
 * records, the release counter and the stopping flag under mu_, and cv_ wakes those waiting for
 * requests or sitting in a stall. The lock is not held while a body is read or a reply is played.
 */
#include "testing/fake_http_server.hpp"

#include <stdexcept>

#include "net/tls_cert.hpp"
#include "testing/temp_dir.hpp"

namespace cv::testing {

Reply& Reply::header(std::string name, std::string value) {
  headers_.add(name, value);
  return *this;
}

Reply& Reply::body(std::string data) {
  steps_.push_back(Write{std::move(data), false});
  return *this;
}

// Unlike body(), this flushes after the write, so the data goes out before a following pause or
// stall.
Reply& Reply::chunk(std::string data) {
  steps_.push_back(Write{std::move(data), true});
  return *this;
}

Reply& Reply::pause(Duration d) {
  steps_.push_back(Pause{d});
  return *this;
}

Reply& Reply::stall() {
  steps_.push_back(Stall{});
  return *this;
}

Reply& Reply::reset() {
  steps_.push_back(Reset{});
  return *this;
}

Reply& Reply::closeMidBody(std::string sent, int64_t advertisedLength) {
  steps_.push_back(Cut{std::move(sent), advertisedLength});
  return *this;
}

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}

FakeHttpServer::FakeHttpServer(Options opts) : tls_(opts.tls) {
  if (opts.tls) {
    TempDir dir;
    auto pair = net::loadOrGenerateCert(dir.path(), "");
    if (!pair) throw std::runtime_error("fake server certificate: " + pair.error().message());
    identity_ = pair->identity;
    fingerprint_ = pair->fingerprint;
    opts.server.tls = identity_;
  }
  // Port 0 lets the system pick a free port; the real one is read back below for url().
  auto server = net::Server::listen("127.0.0.1", 0, opts.server,
                                    [this](net::Request& req, net::ResponseWriter& w) { serve(req, w); });
  if (!server) throw std::runtime_error("fake server listen: " + server.error().message());
  server_ = std::move(*server);
  port_ = server_->port();
  // The thread only borrows the server. server_ stays its owner, and stop() joins the thread
  // before the members are destroyed.
  serving_ = std::thread([s = server_.get()] { (void)s->serve(); });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

// Stalled replies are woken first, so that shutdown() does not meet handlers still waiting for a
// release. The joinable() check lets the destructor follow an explicit stop().
void FakeHttpServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) (void)server_->shutdown(std::chrono::milliseconds(200));
  if (serving_.joinable()) serving_.join();
}

std::string FakeHttpServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpServer::on(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  // Replaces the standing reply or handler, but replies queued by once() stay and are still used
  // first.
  auto& s = scripts_[{method, path}];
  s.always = std::move(reply);
  s.handler = nullptr;
}

void FakeHttpServer::on(const std::string& method, const std::string& path, net::Handler handler) {
  std::lock_guard lock(mu_);
  auto& s = scripts_[{method, path}];
  s.handler = std::move(handler);
  s.always.reset();
}

void FakeHttpServer::once(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  scripts_[{method, path}].once.push_back(std::move(reply));
}

void FakeHttpServer::release() {
  {
    std::lock_guard lock(mu_);
    // A counter rather than a flag: nothing has to reset it, and each stall compares it with the
    // value its own request saw.
    ++releases_;
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return recorded_;
}

std::vector<RecordedRequest> FakeHttpServer::requests(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : recorded_)
    if ((method.empty() || r.method == method) && r.path == path) out.push_back(r);
  return out;
}

size_t FakeHttpServer::count(const std::string& method, const std::string& path) const {
  return requests(method, path).size();
}

bool FakeHttpServer::waitForRequests(size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  // The count runs from the server's start, not from this call: after two requests, waiting for
  // one more takes n = 3.
  return cv_.wait_for(lock, timeout, [&] { return recorded_.size() >= n; });
}

bool FakeHttpServer::waitForRequests(const std::string& method, const std::string& path, size_t n,
                                     Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t c = 0;
    for (const auto& r : recorded_)
      if ((method.empty() || r.method == method) && r.path == path) ++c;
    return c >= n;
  });
}

void FakeHttpServer::serve(net::Request& req, net::ResponseWriter& w) {
  RecordedRequest rec{req.method, req.path, req.rawQuery, req.headers, {}, req.remoteAddr};
  std::optional<Reply> reply;
  net::Handler handler;
  uint64_t releasesSeen;  // a stall ends at the first release after the reply was chosen
  {
    std::lock_guard lock(mu_);
    releasesSeen = releases_;
    // An exact entry hides the one with an empty method even when it has nothing left. After a
    // lone once("GET", "/a", r), the first GET of /a gets r and the second gets 404, whatever is
    // set for "" and /a.
    auto it = scripts_.find({req.method, req.path});
    if (it == scripts_.end()) it = scripts_.find({"", req.path});
    if (it != scripts_.end()) {
      auto& s = it->second;
      if (!s.once.empty()) {
        // Taken out under the lock, so two requests at the same time cannot get the same queued
        // reply.
        reply = std::move(s.once.front());
        s.once.pop_front();
      } else if (s.always) {
        reply = s.always;
      } else {
        handler = s.handler;
      }
    }
  }
  // A handler finds the body unread, so the record of its request has an empty body.
  if (!handler) {
    // Scripted replies record the whole body before answering, so tests see what was sent.
    auto body = net::readAll(*req.body);
    if (body) rec.body = std::move(*body);
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before the answer starts, so a test can wait for a request whose reply is still
    // stalled.
    recorded_.push_back(rec);
  }
  cv_.notify_all();

  if (handler) {
    handler(req, w);
  } else if (reply) {
    play(*reply, req, w, releasesSeen);
  } else {
    w.headers().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(404);
    (void)w.write("not scripted: " + req.method + " " + req.path + "\n");
  }
}

void FakeHttpServer::play(const Reply& reply, net::Request& req, net::ResponseWriter& w, uint64_t releasesSeen) {
  // Sends status and headers once, just before the first body bytes. A pause or stall placed
  // earlier therefore holds back the whole response, and a reset placed first aborts before any
  // status is written.
  auto start = [&] {
    if (w.wroteHeader()) return;
    for (const auto& [name, value] : reply.headers_.entries()) w.headers().add(name, value);
    w.writeHeader(reply.status_);
  };
  for (const auto& step : reply.steps_) {
    if (auto* write = std::get_if<Reply::Write>(&step)) {
      start();
      if (!w.write(write->data)) return;
      if (write->flush && !w.flush()) return;
    } else if (auto* pause = std::get_if<Reply::Pause>(&step)) {
      if (req.ctx.waitFor(pause->d)) return;
    } else if (std::holds_alternative<Reply::Stall>(step)) {
      // releasesSeen stays the same for the whole reply, so one release also lets any later stall
      // in it pass.
      stallUntilReleased(req, releasesSeen);
      if (req.ctx.done()) return;
    } else if (std::holds_alternative<Reply::Reset>(step)) {
      w.abort(true);
      return;
    } else if (auto* cut = std::get_if<Reply::Cut>(&step)) {
      // Set before start(), which sends the headers. With 10 advertised and "abc" sent, 7 bytes
      // are still owed when the connection is aborted.
      w.headers().set("Content-Length", std::to_string(cut->advertised));
      start();
      (void)w.write(cut->sent);
      (void)w.flush();
      w.abort(false);
      return;
    }
  }
  // A reply without body steps still has to send its status and headers.
  start();
}

void FakeHttpServer::stallUntilReleased(const net::Request& req, uint64_t seen) {
  // Wakes the wait below when the request ends; registered outside the lock because it
  // runs at once when the request has already ended.
  auto wake = req.ctx.onCancel([this] {
    // Taking the lock keeps this notification from falling between the waiter's check of its
    // condition and its going to sleep, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return releases_ != seen || stopping_ || req.ctx.done(); });
  }
}

}  // namespace cv::testing
