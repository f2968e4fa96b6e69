/*
 * Runs the control server calls against a fake server in the same process and checks both sides:
 * what was sent, and which result or error each reply becomes. Standing replies answer a route
 * until replaced, while a reply set with `once` takes precedence for one call, which lets a test
 * slip a single failure into a working route. Steps within a test build on each other, so their
 * order matters.
 */
#include "agent-tray/control_api.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/server.hpp"
#include "net/sse.hpp"
#include "testing/fake_control_server.hpp"

namespace cv::tray {
namespace {

using testing::Reply;

// The URL must pass the same https-or-loopback check as in use. deviceDbId stays empty, which is
// the state before registration.
AppConfig configFor(const std::string& url) {
  AppConfig cfg;
  cfg.token = "tok";
  cfg.controlUrl = url;
  cfg.deviceId = "Laptop";
  return cfg;
}

TEST(ControlApi, RegisterMapsEveryReply) {
  testing::FakeControlServer control;
  AppConfig cfg = configFor(control.url());
  // The fields not named keep their defaults, which is why the expected body below contains the
  // platform "windows".
  ControlApiOptions opts{.hostName = "laptop.local"};
  Context ctx;

  control.replyJsonOnce("POST", "/api/devices", 200, {{"id", "d1"}});
  auto id = registerDevice(ctx, cfg, opts);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "d1");
  auto req = control.requests("POST", "/api/devices").at(0);
  EXPECT_EQ(req.headers.get("Authorization"), "Bearer tok");
  EXPECT_EQ(req.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(control.received("POST", "/api/devices").at(0),
            Json({{"device_id", ""}, {"name", "Laptop"}, {"platform", "windows"}, {"reported_name", "laptop.local"}}));

  control.http().once("POST", "/api/devices", Reply(401).body("expired"));
  EXPECT_TRUE(registerDevice(ctx, cfg, opts).error().is(errAuthExpired()));
  control.http().once("POST", "/api/devices", Reply(500).body("boom"));
  EXPECT_EQ(registerDevice(ctx, cfg, opts).error().message(), "control plane returned 500: boom");
  // The status is fine but the body is not JSON, so the failure must come from parsing and carry
  // its prefix.
  control.http().once("POST", "/api/devices", Reply(200).body("<html>"));
  EXPECT_TRUE(registerDevice(ctx, cfg, opts).error().message().starts_with("parse response: "));
}

TEST(ControlApi, TheTokenNeverGoesInClearToARemoteHost) {
  // No server is started: the refusal has to happen before any connection, so the error text can
  // only be the one from the URL check.
  AppConfig cfg = configFor("http://control.example");
  auto r = registerDevice(Context(), cfg, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("https is required"), std::string::npos);
}

TEST(ControlApi, RenameFetchAndHeartbeatStatuses) {
  testing::FakeControlServer control;
  AppConfig cfg = configFor(control.url());
  Context ctx;
  EXPECT_TRUE(renameDevice(ctx, cfg, "new", {}));  // no id yet: nothing is sent
  EXPECT_EQ(control.http().requests().size(), 0u);

  cfg.deviceDbId = "d1";
  control.replyJson("PATCH", "/api/devices/d1", 200, Json::object());
  ASSERT_TRUE(renameDevice(ctx, cfg, "new", {}));
  EXPECT_EQ(control.received("PATCH", "/api/devices/d1").at(0), Json({{"name", "new"}}));
  // The standing 200 reply set above is still there; this 409 replaces it for the next call only.
  control.http().once("PATCH", "/api/devices/d1", Reply(409).body("taken"));
  EXPECT_EQ(renameDevice(ctx, cfg, "new", {}).error().message(), "rename returned 409: taken");

  // The extra brace level matters: the inner three pairs form one object, and the level around
  // them makes it a list with a single tunnel.
  control.replyJson("GET", "/api/devices/d1/config", 200,
                    {{"tunnels", {{{"id", "t1"}, {"subdomain", "web"}, {"local_addr", "localhost:8080"}}}}});
  auto config = fetchDeviceConfig(ctx, cfg, "d1", {});
  ASSERT_TRUE(config);
  ASSERT_EQ(config->tunnels.size(), 1u);
  EXPECT_EQ(config->tunnels[0], (TunnelConfig{"t1", "web", "localhost:8080"}));
  // Valid JSON of the wrong type, so the error arises in deviceConfigFromJson and reaches the
  // caller with the "parse config: " prefix.
  control.http().once("GET", "/api/devices/d1/config", Reply(200).body("{\"tunnels\": 3}"));
  EXPECT_TRUE(fetchDeviceConfig(ctx, cfg, "d1", {}).error().message().starts_with("parse config: "));
  control.http().once("GET", "/api/devices/d1/config", Reply(503).body("later"));
  EXPECT_EQ(fetchDeviceConfig(ctx, cfg, "d1", {}).error().message(), "config fetch returned 503: later");

  control.http().on("PATCH", "/api/devices/d1/heartbeat", Reply(500));
  EXPECT_TRUE(sendHeartbeat(ctx, cfg, "d1", {}));  // only 401 fails a heartbeat
  control.http().on("PATCH", "/api/devices/d1/heartbeat", Reply(401).body("gone"));
  EXPECT_TRUE(sendHeartbeat(ctx, cfg, "d1", {}).error().is(errAuthExpired()));
  // Kept for last, because no request after this point gets an answer.
  control.http().stop();
  EXPECT_TRUE(sendHeartbeat(ctx, cfg, "d1", {}));  // a transport error counts as sent
}

TEST(ControlApi, EventStreamCallsBackOncePerConfigChangedBlock) {
  testing::FakeControlServer control;
  // Three blocks, each ended by a blank line. The first has a comment line and two data lines but
  // still counts once, the second has another event name, and the third carries id and retry
  // fields around its event name, so the expected count is two. The body ends when the handler
  // returns, which gives "stream ended".
  control.http().on("GET", "/api/devices/d1/events", [](net::Request& req, net::ResponseWriter& w) {
    w.headers().set("Content-Type", "text/event-stream");
    w.writeHeader(200);
    (void)w.write(": hello\nevent: config-changed\ndata: a\ndata: b\n\n"
                  "event: other\ndata: x\n\nid: 7\nretry: 10\nevent: config-changed\ndata: y\n\n");
  });
  int events = 0;
  auto st = streamConfigEvents(Context(), configFor(control.url()), "d1", [&] { ++events; });
  EXPECT_EQ(events, 2);
  EXPECT_EQ(st.error().message(), "stream ended");
  auto req = control.requests("GET", "/api/devices/d1/events").at(0);
  EXPECT_EQ(req.headers.get("Accept"), "text/event-stream");
  EXPECT_EQ(req.headers.get("Cache-Control"), "no-cache");

  // Replaces the stream handler on the same route. Of the 600 bytes only the first 512 may appear
  // in the message.
  control.http().on("GET", "/api/devices/d1/events", Reply(502).body(std::string(600, 'x')));
  EXPECT_EQ(streamConfigEvents(Context(), configFor(control.url()), "d1", [] {}).error().message(),
            "events endpoint returned 502: " + std::string(512, 'x'));
  control.http().on("GET", "/api/devices/d1/events", Reply(401));
  EXPECT_TRUE(streamConfigEvents(Context(), configFor(control.url()), "d1", [] {}).error().is(errAuthExpired()));
}

TEST(ControlApi, AnOverlongEventLineEndsTheStream) {
  testing::FakeControlServer control;
  // 2 << 20 is 2,097,152 bytes on one line, twice the reader's limit of 1,048,576. The event name
  // arrives before it, but the blank line that would complete the block never does, so the
  // callback must not run. The error must also differ from the one for an ordinary end of stream.
  control.http().on("GET", "/api/devices/d1/events", Reply(200).chunk("event: config-changed\ndata: " + std::string(2 << 20, 'z')));
  int events = 0;
  auto st = streamConfigEvents(Context(), configFor(control.url()), "d1", [&] { ++events; });
  EXPECT_FALSE(st);
  EXPECT_NE(st.error().message(), "stream ended");
  EXPECT_EQ(events, 0);
}

}  // namespace
}  // namespace cv::tray
