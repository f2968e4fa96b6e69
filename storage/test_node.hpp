/*
 * Lets a test start, call and stop a real Server whose settings are already filled in. The
 * constructor points cfg at the node's own clock and disk figures, so a test can change them or
 * cfg before start(). That call builds the server and gives the harness its port, certificate
 * fingerprint and serve loop; call() then sends requests with a token.
 */
#pragma once
// A real storage node on 127.0.0.1 for tests: its own root, fake disks, a manual clock,
// tokens from a fixed table, and a pinned HTTPS client to call it.
#include "base/manual_clock.hpp"
#include "hosted/test_node.hpp"
#include "platform/fake/fake_sysinfo.hpp"
#include "storage/server.hpp"
#include "storage/test_root.hpp"

namespace cv::storage {

inline constexpr const char* kOwner = "user-1";
inline constexpr const char* kOwnerToken = "owner-token";
inline constexpr const char* kDeviceToken = "device-token";
inline constexpr const char* kStrangerToken = "stranger-token";

// Reports what it is given; presents the device token to peers.
class RecordingReporter final : public hosted::test::RecordingReporter<StatusUpdate> {
 public:
  RecordingReporter() : hosted::test::RecordingReporter<StatusUpdate>(kDeviceToken) {}
};

class TestNode : public hosted::test::ServingHarness {
 public:
  explicit TestNode(std::string deviceId = "dev-a") {
    // One TiB; the cast comes first because shifting a plain int by 40 is undefined.
    sys.setFreeBytes(int64_t(1) << 40);
    cfg.userId = kOwner;
    cfg.deviceId = std::move(deviceId);
    cfg.root = root.path();
    cfg.authValidator = std::make_shared<hosted::test::TokenTable>(std::map<std::string, std::string>{
        {kOwnerToken, kOwner}, {kDeviceToken, kOwner}, {kStrangerToken, "user-2"}});
    cfg.listenHost = "127.0.0.1";
    // Port 0 lets the system pick a free one, so nodes can run side by side; start() reads the
    // real port from the server.
    cfg.port = 0;
    cfg.clock = &clock;
    cfg.sysinfo = &sys;
  }
  ~TestNode() { stop(); }

  Status start() {
    auto s = Server::start(cfg);
    if (!s) return fail(s.error());
    server = std::move(*s);
    startServing(server->port(), server->certFingerprint(), [this](const Context& ctx) { return server->serve(ctx); });
    return ok();
  }
  // Serving must stop before the server is freed, because the serve loop calls into it.
  void stop() {
    (void)stopServing();
    server.reset();
  }
  std::string url() const { return ServingHarness::url(""); }

  net::Client::Full call(const std::string& method, const std::string& path, net::Headers headers = {},
                         std::string body = {}, const std::string& token = kOwnerToken) {
    // An empty token sends no Authorization header, for calls without credentials.
    if (!token.empty()) headers.set("Authorization", "Bearer " + token);
    auto r = fetch(method, path, std::move(headers), std::move(body));
    // A call that got no reply shows as status -1, which no HTTP reply has, with the error text in
    // the body.
    if (!r) return {-1, {}, r.error().message()};
    return *r;
  }

  TestRoot root;
  platform::FakeSysInfo sys;
  ManualClock clock;
  Config cfg;
  std::unique_ptr<Server> server;
};

}  // namespace cv::storage
