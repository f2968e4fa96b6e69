#pragma once
// An AI node for tests on 127.0.0.1 with an ephemeral port, in front of a fake Ollama, with a
// validator that knows two tokens ("owner-token" for the owner, "other-token" for someone
// else), fake hardware and a manual clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "ai/server.hpp"
#include "base/manual_clock.hpp"
#include "platform/fake/fake_hardware.hpp"
#include "testing/fake_ollama.hpp"
#include "testing/temp_dir.hpp"

namespace cv::ai::test {

class FakeValidator final : public net::AuthValidator {
 public:
  Result<std::string> validate(const Context&, const std::string& token) override {
    if (token == "owner-token") return std::string("owner");
    if (token == "other-token") return std::string("someone-else");
    return fail("verify: HTTP 401");
  }
};

class RecordingReporter final : public StatusReporter {
 public:
  Status report(const Context&, const StatusUpdate& u) override {
    std::lock_guard lock(mu);
    updates.push_back(u);
    cv.notify_all();
    return ok();
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return updates.size() >= n; });
  }
  std::mutex mu;  // guards updates
  std::condition_variable cv;
  std::vector<StatusUpdate> updates;
};

struct Node {
  testing::TempDir state;
  testing::FakeOllama ollama;
  ManualClock clock;
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  Context ctx;
  std::unique_ptr<Server> server;
  std::thread serving;
  Status served = ok();

  Config config() {
    Config c;
    c.userId = "owner";
    c.upstream = ollama.url();
    c.stateDir = state.path();
    c.authValidator = std::make_shared<FakeValidator>();
    c.statusReporter = reporter;
    c.listenHost = "127.0.0.1";
    c.pinnedPort = 0;
    c.clock = &clock;
    auto hw = std::make_shared<platform::FakeHardware>();
    hw->memory = 16LL << 30;
    hw->cpus = 8;
    hw->gpu = {"RTX 4090", 24LL << 30};
    hw->freeDisk = 100;
    c.hardware = hw;
    c.diskPath = state.path();
    return c;
  }
  std::string certPemPath() const { return state.path() + "/.tls/cert.pem"; }
  void start() { start(config()); }
  void start(Config c) {
    auto s = Server::start(ctx, std::move(c));
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    serving = std::thread([this] { served = server->serve(); });
  }
  ~Node() {
    ctx.cancel();
    if (serving.joinable()) serving.join();
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(server->port()) + path; }
  Result<net::Client::Full> call(const std::string& method, const std::string& path, const std::string& auth,
                                 std::string body = "") {
    auto client = net::pinnedClient(server->certFingerprint());
    net::ClientRequest req;
    req.method = method;
    req.url = url(path);
    if (!auth.empty()) req.headers.set("Authorization", auth);
    req.body = std::move(body);
    return client->fetch(Context(), req);
  }
};

}  // namespace cv::ai::test
