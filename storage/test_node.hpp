#pragma once
// A real storage node on 127.0.0.1 for tests: its own root, fake disks, a manual clock,
// tokens from a fixed table, and a pinned HTTPS client to call it.
#include <map>
#include <mutex>

#include "base/manual_clock.hpp"
#include "base/task.hpp"
#include "net/client.hpp"
#include "net/hosted_server.hpp"
#include "platform/fake/fake_sysinfo.hpp"
#include "storage/server.hpp"
#include "storage/test_root.hpp"

namespace cv::storage {

inline constexpr const char* kOwner = "user-1";
inline constexpr const char* kOwnerToken = "owner-token";
inline constexpr const char* kDeviceToken = "device-token";
inline constexpr const char* kStrangerToken = "stranger-token";

class TableValidator final : public net::AuthValidator {
 public:
  Result<std::string> validate(const Context&, const std::string& token) override {
    if (token == kOwnerToken || token == kDeviceToken) return std::string(kOwner);
    if (token == kStrangerToken) return std::string("user-2");
    return fail("verify: HTTP 401");
  }
};

class RecordingReporter final : public StatusReporter {
 public:
  Status report(const Context&, const StatusUpdate& u) override {
    std::lock_guard lock(mu_);
    reports_.push_back(u);
    return ok();
  }
  std::string deviceToken() const override { return kDeviceToken; }
  std::vector<StatusUpdate> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;  // guards reports_
  std::vector<StatusUpdate> reports_;
};

class TestNode {
 public:
  explicit TestNode(std::string deviceId = "dev-a") {
    sys.setFreeBytes(int64_t(1) << 40);
    cfg.userId = kOwner;
    cfg.deviceId = std::move(deviceId);
    cfg.root = root.path();
    cfg.authValidator = std::make_shared<TableValidator>();
    cfg.listenHost = "127.0.0.1";
    cfg.port = 0;
    cfg.clock = &clock;
    cfg.sysinfo = &sys;
  }
  ~TestNode() { stop(); }

  Status start() {
    auto s = Server::start(cfg);
    if (!s) return fail(s.error());
    server = std::move(*s);
    client = net::pinnedClient(server->certFingerprint());
    serving = Task::start(Context(), [this](const Context& ctx) { (void)server->serve(ctx); });
    return ok();
  }
  void stop() {
    serving.stop();
    server.reset();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(server->port()); }

  net::Client::Full call(const std::string& method, const std::string& path, net::Headers headers = {},
                         std::string body = {}, const std::string& token = kOwnerToken) {
    net::ClientRequest req;
    req.method = method;
    req.url = url() + path;
    req.headers = std::move(headers);
    if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
    req.body = std::move(body);
    auto r = client->fetch(Context().withTimeout(std::chrono::seconds(30)), std::move(req));
    if (!r) return {-1, {}, r.error().message()};
    return *r;
  }

  TestRoot root;
  platform::FakeSysInfo sys;
  ManualClock clock;
  Config cfg;
  std::unique_ptr<Server> server;
  std::unique_ptr<net::Client> client;
  Task serving;
};

}  // namespace cv::storage
