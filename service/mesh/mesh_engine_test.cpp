// The engine as the control channel uses it, over HTTP against a stand-in control server:
// the real registration client, the join's URL and token, wake-up, stop.
#include "service/mesh/mesh_engine.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/manual_clock.hpp"
#include "platform/fake/fake_adapter_config.hpp"
#include "platform/fake/fake_exit_routing.hpp"
#include "platform/fake/fake_wireguard.hpp"
#include "testing/fake_control_server.hpp"
#include "testing/temp_dir.hpp"
#include "service/mesh/exit_client.hpp"
#include "testing/eventually.hpp"

namespace cv::mesh {
namespace {

// The real engine over fake platform seams. The fakes are declared before the engine because it
// keeps references to them, and members are destroyed in reverse order.
struct MeshEngineTest : ::testing::Test {
  ManualClock clock;
  platform::FakeWireGuardFactory wireguard;
  platform::FakeAdapterConfig net;
  testing::FakeControlServer control;
  testing::TempDir dir;
  // Neither makeParts nor exit is set, so productionMeshParts builds the parts and no exit client
  // takes part.
  MeshEngine engine{MeshEngineDeps{.wireguard = wireguard, .adapter = net, .keyPath = dir.file("device.key"),
                                   .clock = &clock}};

  void SetUp() override {
    // Links the two fakes: what happens to an interface on the WireGuard side is passed to the
    // network side, which hears of it in no other way here.
    wireguard.setInterfaceHook([this](const std::string& n, bool e, bool u) { net.followDevice(n, e, u); });
    // The standing reply for registrations; a test overrides it for one request with
    // replyJsonOnce, or replaces it with its own peers.
    control.replyJson("POST", "/api/mesh/register", 200, Json{{"mesh_ip", "100.64.0.2"}, {"peers", Json::array()}});
  }
  // The URL ends in a slash on purpose: requests must still arrive at /api/mesh/register without a
  // doubled slash, while controlUrl() gives the join's text back unchanged.
  service::JoinRequest join() { return {"tok-1", "laptop", "", control.url() + "/"}; }
};

TEST_F(MeshEngineTest, JoinRegistersWithTheJoinsTokenAndStopClosesTheDevice) {
  auto mesh = engine.startMesh(Context(), join());
  ASSERT_TRUE(mesh) << mesh.error().message();
  EXPECT_EQ((*mesh)->meshIp(), "100.64.0.2");
  EXPECT_GT((*mesh)->listenPort(), 0);
  EXPECT_EQ((*mesh)->status().status, "running");
  // A WireGuard key is 32 bytes, and base64 writes each started group of 3 bytes as 4 characters:
  // 11 groups make 44.
  EXPECT_EQ((*mesh)->publicKey().size(), 44u);
  EXPECT_EQ((*mesh)->controlUrl(), control.url() + "/");
  auto device = (*mesh)->device();
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->ipcGet(Context())) << "the exit client reaches the running device";

  auto sent = control.requests("POST", "/api/mesh/register");
  // startMesh returns after exactly one registration, so the first entry is the join's own
  // request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.get("Authorization"), "Bearer tok-1");
  auto body = control.received("POST", "/api/mesh/register")[0];
  EXPECT_EQ(body["device_name"], "laptop");
  EXPECT_EQ(body["wg_pub_key"], (*mesh)->publicKey());

  (*mesh)->wakeNow();
  // The count includes the join's registration, so 2 means that the wake-up caused one more. The
  // manual clock is not advanced, so no elapsed interval accounts for it.
  EXPECT_TRUE(control.waitFor("POST", "/api/mesh/register", 2));
  (*mesh)->stop();
  EXPECT_EQ(wireguard.liveDevices(), 0);
  // The test still holds the handle it took before the stop. Holding it must not keep the device
  // open, and a call through it gives errNoDevice instead of reaching a closed device.
  auto afterStop = device->ipcGet(Context());
  ASSERT_FALSE(afterStop) << "a holder of the handle cannot reach a stopped mesh's device";
  EXPECT_TRUE(afterStop.error().is(errNoDevice()));
}

TEST_F(MeshEngineTest, ServerRepliesBecomeJoinErrorsAndLeaveNothingRunning) {
  // Applies to the next registration; later ones get the standing reply again.
  control.replyJsonOnce("POST", "/api/mesh/register", 500, Json{{"error", "db down"}});
  auto failed = engine.startMesh(Context(), join());
  ASSERT_FALSE(failed);
  // The status and the server's body are carried into the message as received, including the
  // newline that ends the body.
  EXPECT_EQ(failed.error().message(), "register with control plane: HTTP 500: {\"error\":\"db down\"}\n");
  EXPECT_EQ(wireguard.liveDevices(), 0);

  // Status 200 alone is not enough: the body decodes, but an empty mesh_ip is no IPv4 address, so
  // parseRegistration refuses it and the join fails.
  control.replyJsonOnce("POST", "/api/mesh/register", 200, Json{{"mesh_ip", ""}});
  failed = engine.startMesh(Context(), join());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("register with control plane: bad response: "))
      << failed.error().message();
  EXPECT_EQ(wireguard.liveDevices(), 0);
}

TEST_F(MeshEngineTest, AControlUrlWithAQueryKeepsItAfterTheApiPath) {
  auto request = join();
  // The API path has to go between the base URL and the query, giving
  // /api/mesh/register?token=s3cret; appending it to the whole text would make it part of the
  // token's value.
  request.controlUrl = control.url() + "/?token=s3cret";
  auto mesh = engine.startMesh(Context(), request);
  ASSERT_TRUE(mesh) << mesh.error().message();
  auto sent = control.requests("POST", "/api/mesh/register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rawQuery, "token=s3cret");

  // An unreachable control server with a query: the error, which goes to the log, names the
  // URL with its query value hidden.
  request.controlUrl = "http://127.0.0.1:1/?token=s3cret";
  auto failed = engine.startMesh(Context(), request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().find("s3cret"), std::string::npos) << failed.error().message();
  EXPECT_NE(failed.error().message().find("http://127.0.0.1:1/api/mesh/register?token=xxxxx"), std::string::npos)
      << failed.error().message();
}

TEST_F(MeshEngineTest, TheProgramsMeshProbesDirectPathsAndRoutesAdvertisedSubnets) {
  const std::string peerKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  control.replyJson("POST", "/api/mesh/register", 200,
                    Json{{"mesh_ip", "100.64.0.2"},
                         {"peers", Json::array({Json{{"device_name", "desk"}, {"wg_pub_key", peerKey},
                                                     {"mesh_ip", "100.64.0.3"}, {"endpoint", "198.51.100.7:51820"},
                                                     {"advertised_subnets", Json::array({"10.1.0.0/16"})}}})}});
  auto mesh = engine.startMesh(Context(), join());
  ASSERT_TRUE(mesh) << mesh.error().message();
  auto texts = wireguard.last()->texts();
  std::string hex;
  for (int i = 0; i < 32; i++) hex += "01";
  // The device's text form writes keys in hex, 64 digits for 32 bytes. The complete text must
  // match, so this peer entry has an endpoint and a keepalive but no allowed_ip line: it can try
  // the direct path without taking any traffic yet.
  EXPECT_NE(std::ranges::find(texts, "public_key=" + hex + "\npersistent_keepalive_interval=25\nendpoint=198.51.100.7:51820\n"),
            texts.end());
  auto routes = net.routes(Context(), "CorVane");
  ASSERT_TRUE(routes);
  // The peer's own address needs no entry here; the one route is for the subnet it advertises.
  ASSERT_EQ(routes->size(), 1u);
  EXPECT_EQ((*routes)[0].toString(), "10.1.0.0/16");

  (*mesh)->stop();
  auto calls = net.calls();
  EXPECT_NE(std::ranges::find(calls, "route del CorVane 10.1.0.0/16"), calls.end());
}

// Bounded: the sync loop runs on its own thread.
using cv::testing::eventually;

TEST_F(MeshEngineTest, TheExitGatewayKeepsItsDefaultRouteThroughSyncRoundsAndARebuild) {
  const std::string gwKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  std::string hex;
  for (int i = 0; i < 32; i++) hex += "01";
  control.replyJson("POST", "/api/mesh/register", 200,
                    Json{{"mesh_ip", "100.64.0.2"},
                         {"peers", Json::array({Json{{"device_name", "gw"}, {"wg_pub_key", gwKey},
                                                     {"mesh_ip", "100.64.0.3"}, {"endpoint", "203.0.113.7:51820"},
                                                     {"advertised_subnets", Json::array({"10.1.0.0/16"})}}})}});
  platform::FakeExitRouting routes;
  // The number beside the interface name reappears in the route texts in parentheses. The rebuild
  // below changes it from 5 to 9, which shows which interface a route was made for.
  routes.setInterface(*Ipv4::parse("100.64.0.2"), {"CorVane", 5});
  ExitClientState exit(ExitClientDeps{
      .routes = routes,
      .clock = &clock,
      .resolve = [](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
        // Just the loopback address resolves, so the exit client's lookups need no real DNS.
        if (host == "127.0.0.1") return std::vector<std::string>{host};
        return fail("no such host");
      },
      .probe = [](const Context&) { return true; },
  });
  MeshEngine withExit{MeshEngineDeps{.wireguard = wireguard, .adapter = net, .keyPath = dir.file("device.key"),
                                     .clock = &clock, .exit = &exit}};
  auto started = withExit.startMesh(Context(), join());
  ASSERT_TRUE(started) << started.error().message();
  auto mesh = *started;
  // Asks for the last device on each call, so after the rebuild the same lambda reads the new
  // device.
  auto allowed = [&] { return wireguard.last()->peers()[hex].allowedIps; };
  using Ips = std::vector<std::string>;

  ASSERT_TRUE(exit.enable(Context(), gwKey, "100.64.0.3", *mesh));
  EXPECT_EQ(allowed(), (Ips{"100.64.0.3/32", "0.0.0.0/0"}));

  // A sync round promotes the gateway to its direct path: its text keeps 0.0.0.0/0.
  wireguard.last()->setHandshake(hex, std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  mesh->wakeNow();
  // Three entries mark the promotion: the peer's address, its subnet and the exit route. Until the
  // sync thread has done its round there are two.
  ASSERT_TRUE(eventually([&] { return allowed().size() == 3; })) << ::testing::PrintToString(allowed());
  EXPECT_EQ(allowed(), (Ips{"100.64.0.3/32", "10.1.0.0/16", "0.0.0.0/0"}));

  // The interface vanishes; the next round's watchdog rebuilds it, and the new device and
  // interface get the exit back.
  routes.dropRoutesOn("CorVane");
  routes.setInterface(*Ipv4::parse("100.64.0.2"), {"CorVane", 9});
  net.removeInterface("CorVane");
  mesh->wakeNow();
  // The first device stays in the list, so a size of 2 means that one rebuild took place. The
  // second condition waits until the new device has both the peer's address and the exit route.
  ASSERT_TRUE(eventually([&] { return wireguard.devices().size() == 2 && allowed().size() == 2; }));
  // The new device starts without the promotion, so the subnet is gone again, but the exit route
  // must be back at once.
  EXPECT_EQ(allowed(), (Ips{"100.64.0.3/32", "0.0.0.0/0"}));
  Ips split;
  // Keeps just the routes on the mesh interface; the exit client may hold others that this check
  // is not about.
  for (const auto& route : routes.routes())
    if (route.find(" dev CorVane") != std::string::npos) split.push_back(route);
  // The two halves cover all of IPv4 and, being longer prefixes, win over a default route of
  // length 0 without replacing it. The 9 proves that they were made anew for the rebuilt
  // interface.
  EXPECT_EQ(split, (Ips{"0.0.0.0/1 via 100.64.0.3 dev CorVane(9) metric 1",
                        "128.0.0.0/1 via 100.64.0.3 dev CorVane(9) metric 1"}));
  EXPECT_TRUE(exit.isActive());
  mesh->stop();
}

TEST_F(MeshEngineTest, DroppingTheLastReferenceStopsTheMesh) {
  {
    // The result holds the single reference. No stop() is called: leaving the block runs
    // RunningMesh's destructor, which has to close the device.
    auto mesh = engine.startMesh(Context(), join());
    ASSERT_TRUE(mesh) << mesh.error().message();
    EXPECT_EQ(wireguard.liveDevices(), 1);
  }
  EXPECT_EQ(wireguard.liveDevices(), 0);
}

}  // namespace
}  // namespace cv::mesh
