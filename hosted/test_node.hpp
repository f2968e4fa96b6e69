#pragma once
// What the tests of every hosted server share: validators and reporters that need no
// control server, and a harness that serves a node on a task of its own and calls it over
// HTTPS pinned to its certificate.
#include <condition_variable>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "base/task.hpp"
#include "hosted/auth.hpp"
#include "hosted/pinned.hpp"
#include "hosted/status_reporter.hpp"
#include "net/client.hpp"

namespace cv::hosted::test {

// Knows a fixed table of tokens; any other token is refused as the control server would.
// With `knownAtOnce` it also answers without waiting, as a validator with a fresh cached
// answer does.
class TokenTable final : public AuthValidator {
 public:
  explicit TokenTable(std::map<std::string, std::string> userByToken, bool knownAtOnce = false)
      : userByToken_(std::move(userByToken)), knownAtOnce_(knownAtOnce) {}
  Result<std::string> validate(const Context&, const std::string& token) override {
    if (auto it = userByToken_.find(token); it != userByToken_.end()) return it->second;
    return fail("verify: HTTP 401");
  }
  std::optional<std::string> knownUser(const std::string& token) override {
    auto it = userByToken_.find(token);
    if (!knownAtOnce_ || it == userByToken_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> userByToken_;
  bool knownAtOnce_;
};

// Keeps every update it is given.
template <class Update>
class RecordingReporter : public StatusReporter<Update> {
 public:
  explicit RecordingReporter(std::string deviceToken = {}) : deviceToken_(std::move(deviceToken)) {}
  Status report(const Context&, const Update& u) override {
    std::lock_guard lock(mu_);
    reports_.push_back(u);
    cv_.notify_all();
    return ok();
  }
  std::string deviceToken() const override { return deviceToken_; }
  // Whether n reports have come within 10 s.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reports_.size() >= n; });
  }
  std::vector<Update> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::string deviceToken_;
  std::mutex mu_;  // guards reports_
  std::condition_variable cv_;
  std::vector<Update> reports_;
};

// Serves a node until `ctx` ends and calls it on 127.0.0.1. A node type holding its server
// calls stopServing() in its destructor, before the server goes.
class ServingHarness {
 public:
  Context ctx;  // the node's: cancelling it ends serving

  ~ServingHarness() { (void)stopServing(); }

  // Runs `serve` (given a child of ctx) on a task and pins calls to the node's certificate.
  void startServing(int port, const std::string& fingerprint, std::function<Status(const Context&)> serve) {
    base_ = "https://127.0.0.1:" + std::to_string(port);
    client_ = pinnedClient(fingerprint);
    serving_ = Task::start(ctx, [this, serve = std::move(serve)](const Context& c) {
      Status st = serve(c);
      std::lock_guard lock(mu_);
      served_ = std::move(st);
    });
  }
  // Ends serving and gives what the serve call returned.
  Status stopServing() {
    ctx.cancel();
    serving_.stop();
    std::lock_guard lock(mu_);
    return served_;
  }
  std::string url(const std::string& path) const { return base_ + path; }
  Result<net::Client::Full> fetch(const std::string& method, const std::string& path, net::Headers headers,
                                  std::string body) {
    net::ClientRequest req;
    req.method = method;
    req.url = url(path);
    req.headers = std::move(headers);
    req.body = std::move(body);
    return client_->fetch(Context().withTimeout(std::chrono::seconds(30)), std::move(req));
  }

 private:
  std::string base_;
  std::unique_ptr<net::Client> client_;
  Task serving_;
  std::mutex mu_;  // guards served_
  Status served_ = ok();
};

}  // namespace cv::hosted::test
