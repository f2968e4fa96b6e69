// The tray's control calls against corvane-lab's tray routes: what `scripts/run` shows
// when a tray joins the lab.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent-tray/control_api.hpp"
#include "lab/lab_server.hpp"
#include "net/client.hpp"
#include "net/url.hpp"

namespace cv::tray {
namespace {

using namespace std::chrono_literals;

// Each test gets a lab server of its own, and `cfg` carries that server's URL and token, so
// control calls made with `cfg` reach this lab alone.
struct LabRoutes : ::testing::Test {
  std::unique_ptr<lab::LabServer> lab;
  AppConfig cfg;
  void SetUp() override {
    auto started = lab::LabServer::start(lab::LabOptions{});
    ASSERT_TRUE(started) << started.error().message();
    lab = std::move(*started);
    cfg.controlUrl = lab->url();
    cfg.token = lab->token();
    cfg.deviceId = "laptop";
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an ASSERT in SetUp has failed; `lab` is then still null.
    if (lab) lab->stop();
  }
};

TEST_F(LabRoutes, ATrayRegistersRenamesFetchesItsTunnelsHearsChangesAndBeatsItsHeart) {
  Context ctx;
  auto id = registerDevice(ctx, cfg, {});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_FALSE(id->empty());
  // Keeping the id in `cfg` is what lets the next call find the same record. The lab must then
  // hold one device, not two.
  cfg.deviceDbId = *id;
  auto again = registerDevice(ctx, cfg, {});  // a known id keeps its record
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(lab->trays().deviceIds().size(), 1u);

  ASSERT_TRUE(renameDevice(ctx, cfg, "desk", {}));
  EXPECT_EQ(lab->trays().nameOf(*id), "desk");
  auto config = fetchDeviceConfig(ctx, cfg, *id, {});
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_TRUE(config->tunnels.empty());

  // The event stream hears the change the lab makes, and the new configuration is served.
  Context streamCtx;
  // A promise takes one value and throws on a second set_value. The loop below may cause several
  // change events, hence the `once` flag in the callback.
  std::promise<void> heard;
  std::thread stream([&] {
    bool once = false;
    (void)streamConfigEvents(streamCtx, cfg, *id, [&] {
      if (!once) heard.set_value();
      once = true;
    });
  });
  auto fut = heard.get_future();
  bool changed = false;
  // At most 50 rounds of 100 ms, about 5 s, ending early once the stream has heard a change.
  // Repeating is harmless to the later checks, since each round sets the same single tunnel.
  for (int i = 0; i < 50 && fut.wait_for(0ms) != std::future_status::ready; ++i) {
    // The stream may not be open yet: change until it hears one.
    changed = lab->trays().setTunnels(*id, R"([{"id":"t1","subdomain":"blog","local_addr":"localhost:3000"}])");
    fut.wait_for(100ms);
  }
  ASSERT_TRUE(changed);
  EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
  // The stream has a context of its own, so cancelling it ends the stream while `ctx` stays usable
  // for the calls that follow. The cancel must come before the join, which waits for the stream
  // call to return.
  streamCtx.cancel();
  stream.join();
  config = fetchDeviceConfig(ctx, cfg, *id, {});
  ASSERT_TRUE(config);
  ASSERT_EQ(config->tunnels.size(), 1u);
  EXPECT_EQ(config->tunnels[0].subdomain, "blog");

  ASSERT_TRUE(sendHeartbeat(ctx, cfg, *id, {}));
  EXPECT_EQ(lab->trays().heartbeats(*id), 1);
  ASSERT_TRUE(reportTunnelHealth(ctx, cfg, {{"t1", true}}, {}));
  ASSERT_EQ(lab->trays().healthReports().size(), 1u);

  // This comes last because the calls above need the valid token in the shared `cfg`.
  cfg.token = "wrong";
  auto refused = fetchDeviceConfig(ctx, cfg, *id, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errAuthExpired()));
}

TEST_F(LabRoutes, SignInSendsTheTokenOnlyToALoopbackCallback) {
  net::ClientOptions opts;
  opts.maxRedirects = 0;  // the redirect itself is what the test reads
  net::Client client(opts);
  // encodeQuery escapes the callback, so its own "?" and "=" stay inside the one `agent_callback`
  // value. A failed fetch is recorded and yields an empty reply, which keeps the caller from
  // dereferencing an error.
  auto get = [&](const std::string& callback) {
    net::ClientRequest req;
    req.url = lab->url() + "/auth/device?" + net::encodeQuery({{"agent_callback", callback}});
    auto r = client.fetch(Context(), std::move(req), 1 << 16);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : net::Client::Full{};
  };
  auto ok = get("http://127.0.0.1:4321/auth/callback?state=abc");
  EXPECT_EQ(ok.status, 302);
  // The callback already has a query, so the token is joined with "&" and the state comes back
  // unchanged.
  EXPECT_EQ(ok.headers.get("Location"), "http://127.0.0.1:4321/auth/callback?state=abc&token=" + lab->token());
  // In turn: a foreign host, https instead of http on loopback, a private address that is not
  // loopback, and text that is no URL. With no Location header, the token goes nowhere.
  for (const char* bad : {"http://attacker.example/cb", "https://127.0.0.1:4321/cb", "http://10.0.0.1/cb", "not a url"}) {
    auto r = get(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.headers.get("Location").empty()) << bad;
  }
}

}  // namespace
}  // namespace cv::tray
