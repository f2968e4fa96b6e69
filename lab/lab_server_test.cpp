/*
 * Drives a real LabServer over HTTP on a free local port and checks both the replies and what the
 * lab recorded. The fixture holds the lab and one client; registerDevice() builds on call(), which
 * sends the lab's own token unless told otherwise. Tests change the lab through its admin routes
 * or its setters and then register again, because a change shows in the next reply. The relay
 * tests put fake platform objects behind the lab and read from them what the relay did.
 */
#include "lab/lab_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "net/crypto.hpp"
#include "net/client.hpp"
#include "platform/fake/fake_adapter_config.hpp"
#include "platform/fake/fake_packet_forwarding.hpp"
#include "platform/fake/fake_wireguard.hpp"
#include "testing/temp_dir.hpp"

namespace cv::lab {
namespace {

// 32 copies of one character, encoded: long enough for the key check, and a different letter is a
// different device.
std::string keyOf(char c) { return base64Encode(std::string(32, c)); }

struct LabServerTest : ::testing::Test {
  std::unique_ptr<LabServer> lab;
  net::Client client;
  // One deadline for all requests of a test, so a lab that hangs fails the test after 20 seconds.
  Context ctx = Context::background().withTimeout(std::chrono::seconds(20));

  // ASSERT_TRUE can be used only in functions that return void, so the lab goes into the member
  // and is not returned.
  void startLab(LabOptions opts = {}) {
    auto started = LabServer::start(std::move(opts));
    ASSERT_TRUE(started) << started.error().message();
    lab = std::move(*started);
  }
  // An empty token stands for the lab's own, so a refusal test must pass some wrong text.
  net::Client::Full call(const std::string& method, const std::string& path, const std::string& body = "",
                         std::string token = "") {
    net::ClientRequest req{.method = method, .url = lab->url() + path, .headers = {}, .body = {}};
    req.headers.set("Authorization", "Bearer " + (token.empty() ? lab->token() : token));
    req.body = body;
    auto r = client.fetch(ctx, std::move(req));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : net::Client::Full{};
  }
  // Sends the same public endpoint for every device and no LAN endpoint. A reply that is not JSON
  // comes back as a null value.
  Json registerDevice(const std::string& name, char key, int wantStatus = 200) {
    auto r = call("POST", "/api/mesh/register",
                  jsonCompact(Json{{"device_name", name}, {"endpoint", "203.0.113.9:40000"}, {"wg_pub_key", keyOf(key)}}));
    EXPECT_EQ(r.status, wantStatus) << r.body;
    auto doc = parseJson(r.body);
    return doc ? *doc : Json();
  }
};

TEST_F(LabServerTest, RegistrationsGetStableAddressesPeersAndTheirBlocks) {
  LabOptions opts;
  auto cfg = parseLabConfig(R"({"user":"alice","token":"t0k",
      "relay":{"pub_key":")" + keyOf('r') + R"(","endpoint":"127.0.0.1:51820"},
      "devices":{"laptop":{"is_exit_gateway":true,"my_ai":{"enabled":true,"backend":"ollama"}}}})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  opts.config = *cfg;
  startLab(opts);
  EXPECT_EQ(lab->token(), "t0k");

  Json laptop = registerDevice("laptop", 'a');
  // The pool starts at the network address plus 2, so the first device gets .2 and the next one
  // .3.
  EXPECT_EQ(laptop["mesh_ip"], "100.64.0.2");
  // A device is not listed as its own peer.
  EXPECT_TRUE(laptop["peers"].empty());
  EXPECT_EQ(laptop["relay"]["endpoint"], "127.0.0.1:51820");
  EXPECT_EQ(laptop["is_exit_gateway"], true);
  EXPECT_EQ(laptop["my_ai"]["backend"], "ollama");

  Json desk = registerDevice("desk", 'b');
  EXPECT_EQ(desk["mesh_ip"], "100.64.0.3");
  ASSERT_EQ(desk["peers"].size(), 1u);
  EXPECT_EQ(desk["peers"][0]["device_name"], "laptop");
  EXPECT_EQ(desk["peers"][0]["wg_pub_key"], keyOf('a'));
  EXPECT_EQ(desk["peers"][0]["mesh_ip"], "100.64.0.2");
  EXPECT_EQ(desk["peers"][0]["endpoint"], "203.0.113.9:40000");
  // Blocks are looked up by device name, so those of "laptop" do not reach "desk".
  EXPECT_FALSE(desk.contains("my_ai"));

  // The admin route changes a device's blocks for its later registrations, and clears them.
  auto set = call("PUT", "/lab/device-blocks", R"({"device_name":"desk","blocks":{"my_storage":{"enabled":true}}})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(registerDevice("desk", 'b')["my_storage"]["enabled"], true);
  EXPECT_EQ(call("PUT", "/lab/device-blocks", R"({"device_name":"desk","blocks":null})").status, 200);
  EXPECT_FALSE(registerDevice("desk", 'b').contains("my_storage"));
  // In turn: no device name, blocks that are an array, and a body that is not an object.
  for (const char* bad : {R"({"blocks":{}})", R"({"device_name":"desk","blocks":[1]})", "[]"})
    EXPECT_EQ(call("PUT", "/lab/device-blocks", bad).status, 400) << bad;

  // The same key keeps its address, under a new name too.
  Json again = registerDevice("laptop-renamed", 'a');
  EXPECT_EQ(again["mesh_ip"], "100.64.0.2");
  EXPECT_EQ(again["peers"][0]["device_name"], "desk");
  // Two first registrations, two more of "desk" and one under the new name make 5; the admin calls
  // do not count.
  EXPECT_EQ(lab->registrations().size(), 5u);

  auto all = parseJson(call("GET", "/api/mesh/peers").body);
  ASSERT_TRUE(all);
  // The renamed device updated its entry in place, so there are two entries and not three, still
  // in the order of first registration.
  ASSERT_EQ((*all)["peers"].size(), 2u);
  EXPECT_EQ((*all)["peers"][0]["device_name"], "laptop-renamed");
  EXPECT_EQ((*all)["peers"][1]["mesh_ip"], "100.64.0.3");
}

TEST_F(LabServerTest, RefusesWrongTokensAndBadRequests) {
  startLab();
  // The token is checked before the body is read, so this is 401, although "{}" would be a 400
  // with the right token.
  EXPECT_EQ(call("POST", "/api/mesh/register", "{}", "wrong").status, 401);
  EXPECT_EQ(call("GET", "/lab/registrations", "", "wrong").status, 401);
  registerDevice("", 'a', 400);
  // Eight Base64 characters hold at most 6 bytes, so this cannot be a 32-byte key.
  auto r = call("POST", "/api/mesh/register", R"({"device_name":"x","wg_pub_key":"c2hvcnQ="})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(call("POST", "/api/mesh/register", "not json").status, 400);
  // Requests refused with 401 or 400 leave no record.
  EXPECT_TRUE(lab->registrations().empty());
}

TEST_F(LabServerTest, ScriptedRepliesAndBlocksAnswerOnlyTheirDevice) {
  startLab();
  auto script = call("POST", "/lab/next-registration", R"({"device_name":"d","status":403,"body":{"permanent":true}})");
  ASSERT_EQ(script.status, 200) << script.body;
  // Another device registering first does not take the reply scripted for "d".
  registerDevice("other", 'b');
  auto r = call("POST", "/api/mesh/register", jsonCompact(Json{{"device_name", "d"}, {"wg_pub_key", keyOf('a')}}));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(*parseJson(r.body), (Json{{"permanent", true}}));
  // The scripted reply was used up by the call before, so this one registers normally.
  registerDevice("d", 'a');
  auto list = parseJson(call("GET", "/lab/registrations").body);
  ASSERT_TRUE(list);
  // In order of arrival: "other" with 200, "d" with the scripted 403, then "d" with 200.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["status"], 200);
  EXPECT_EQ((*list)[1]["status"], 403);
  EXPECT_EQ((*list)[2]["status"], 200);

  // A block holds until it is lifted, while the lab runs; a scripted reply goes first.
  auto block = call("POST", "/lab/block", R"({"device_name":"d","status":403,"body":{"reason":"paused","permanent":false}})");
  ASSERT_EQ(block.status, 200) << block.body;
  // The direct call fills the same queue as the admin route. It is made after the block, yet its
  // 500 comes out first; the block's 403 then answers twice to show that it is not used up.
  lab->scriptNextRegistration("d", {500, "{}"});
  registerDevice("d", 'a', 500);
  registerDevice("d", 'a', 403);
  registerDevice("d", 'a', 403);
  registerDevice("other", 'b', 200);
  EXPECT_EQ(call("DELETE", "/lab/block?device_name=d").status, 200);
  registerDevice("d", 'a', 200);

  // 42 lies below 100, the lowest status accepted.
  EXPECT_EQ(call("POST", "/lab/next-registration", R"({"device_name":"d","status":42})").status, 400);
  EXPECT_EQ(call("POST", "/lab/next-registration", R"({"status":403})").status, 400) << "a device must be named";
}

TEST_F(LabServerTest, PeersOnOneLanSeeEachOtherThereWithTheirSubnets) {
  LabOptions opts;
  // "c" has no entry here, so it counts as being on no LAN.
  auto cfg = parseLabConfig(R"({"networks":{"a":{"lan":"home","advertised_subnets":["10.1.0.0/16","0.0.0.0/0"]},
                                            "b":{"lan":"home"}}})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  opts.config = *cfg;
  startLab(opts);
  // The public port is 40000 plus the character code of the key: 'a' is 97 and gives 40097, 'c' is
  // 99 and gives 40099. The port thus tells whose public endpoint a reply holds.
  auto reg = [&](const std::string& name, char key, const std::string& lan) {
    auto r = call("POST", "/api/mesh/register",
                  jsonCompact(Json{{"device_name", name}, {"endpoint", "203.0.113.9:" + std::to_string(40000 + key)},
                                   {"lan_endpoint", lan}, {"wg_pub_key", keyOf(key)}}));
    EXPECT_EQ(r.status, 200) << r.body;
    auto doc = parseJson(r.body);
    return doc ? *doc : Json();
  };
  reg("a", 'a', "192.168.1.10:41000");
  // "c" reports a LAN endpoint too, but without a configured LAN its peers get its public one.
  reg("c", 'c', "192.168.7.3:41000");
  Json b = reg("b", 'b', "192.168.1.11:41000");
  // Peers come in the order of first registration without the caller, so index 0 is "a" and index
  // 1 is "c".
  ASSERT_EQ(b["peers"].size(), 2u);
  EXPECT_EQ(b["peers"][0]["is_lan"], true);
  EXPECT_EQ(b["peers"][0]["endpoint"], "192.168.1.10:41000");
  EXPECT_EQ(b["peers"][0]["advertised_subnets"], (Json{"10.1.0.0/16", "0.0.0.0/0"})) << "sent as configured";
  EXPECT_EQ(b["peers"][1]["is_lan"], false);
  EXPECT_EQ(b["peers"][1]["endpoint"], "203.0.113.9:40099");

  // Moved off the LAN while the lab runs: its peers now get its public endpoint.
  lab->setNetwork("a", LabDeviceNetwork{"", {}});
  Json again = reg("b", 'b', "192.168.1.11:41000");
  EXPECT_EQ(again["peers"][0]["is_lan"], false);
  EXPECT_EQ(again["peers"][0]["endpoint"], "203.0.113.9:40097");
  EXPECT_TRUE(again["peers"][0]["advertised_subnets"].empty());

  // Its endpoint hidden: no LAN or public endpoint goes out, so its peers use the relay.
  lab->setNetwork("a", LabDeviceNetwork{.lan = "home", .hideEndpoint = true});
  Json hidden = reg("b", 'b', "192.168.1.11:41000");
  EXPECT_EQ(hidden["peers"][0]["endpoint"], "");
  EXPECT_EQ(hidden["peers"][0]["is_lan"], false);
  EXPECT_EQ(hidden["peers"][1]["endpoint"], "203.0.113.9:40099");
}

TEST_F(LabServerTest, RecordsBeaconsAndServesDistFilesFromItsFolderOnly) {
  testing::TempDir dir;
  ASSERT_TRUE(ensureDir(dir.file("dist")));
  ASSERT_TRUE(writeFile(dir.file("dist/wintun_amd64.dll"), "library bytes"));
  // Lies next to the dist folder, so a path that climbed out of it would find a real file and not
  // get 404 merely because nothing is there.
  ASSERT_TRUE(writeFile(dir.file("secret"), "secret"));
  LabOptions opts;
  opts.distDir = dir.file("dist");
  startLab(opts);

  auto beacon = call("POST", "/api/mesh/health", R"({"platform":"linux","device_name":"d","mesh_status":"running"})");
  EXPECT_EQ(beacon.status, 200);
  ASSERT_EQ(lab->beacons().size(), 1u);
  EXPECT_EQ(lab->beacons()[0].deviceName, "d");
  EXPECT_EQ(lab->beacons()[0].meshStatus, "running");

  // Sent without an Authorization header, since handle() answers /dist/ before it checks the
  // token.
  net::ClientRequest get{.method = "GET", .url = lab->url() + "/dist/wintun_amd64.dll", .headers = {}, .body = {}};
  auto file = client.fetch(ctx, get);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "library bytes");
  // A missing file, a climb with an encoded slash, a plain climb and an empty name. No token is
  // sent, so a request that reached handle() as "/secret" would get 401 and fail the check for
  // 404.
  for (std::string path : {"/dist/missing.dll", "/dist/..%2Fsecret", "/dist/../secret", "/dist/"}) {
    auto miss = client.fetch(ctx, net::ClientRequest{.method = "GET", .url = lab->url() + path, .headers = {}, .body = {}});
    ASSERT_TRUE(miss);
    EXPECT_EQ(miss->status, 404) << path;
  }
}

// The relay's WireGuard peer, on a fake device: its set-up, the relay block of every reply,
// and its peers in step with registrations and removals.
TEST_F(LabServerTest, TheRelaysWireGuardPeerFollowsTheRegisteredDevices) {
  platform::FakeWireGuardFactory wireGuard;
  platform::FakeAdapterConfig adapter;
  adapter.setInterfaces({platform::InterfaceInfo{.name = "cvrelay", .index = 7, .up = false, .ipv4 = {}}});
  platform::FakePacketForwarding forwarding;
  LabOptions opts;
  opts.relay.wireGuard = true;
  opts.relay.publicHost = "198.51.100.7";
  // No UDP network is needed while the echo, the STUN responder and the bridge stay off.
  opts.platform = LabPlatform{&wireGuard, &adapter, &forwarding, nullptr};
  startLab(opts);
  auto device = wireGuard.last();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name(), "cvrelay");
  EXPECT_EQ(device->listenPort(), 51820);
  EXPECT_TRUE(device->isUp());
  // The relay takes .1, the address just below the first one the pool hands out.
  EXPECT_EQ(adapter.calls(), std::vector<std::string>{"add cvrelay 100.64.0.1/10"});
  EXPECT_EQ(forwarding.calls(), (std::vector<std::string>{"forward cvrelay", "redirect cvlab_relay 443 51820"}));
  // The key handed out is the one the device holds.
  auto privateKey = hexDecode(device->privateKeyHex());
  ASSERT_TRUE(privateKey);
  // Worked out from the private key the fake device was given, so a published key that does not
  // belong to it would fail the comparison.
  auto publicKey = net::x25519Public(*privateKey);
  ASSERT_TRUE(publicKey);
  EXPECT_EQ(lab->relayPublicKey(), base64Encode(*publicKey));

  Json laptop = registerDevice("laptop", 'a');
  // No relay block is configured here; this one comes from the device's key, the public host and
  // the listen port.
  EXPECT_EQ(laptop["relay"], (Json{{"pub_key", lab->relayPublicKey()}, {"endpoint", "198.51.100.7:51820"}}));
  registerDevice("desk", 'b');
  registerDevice("laptop", 'a');  // again: still one peer for it
  // The fake lists peers by hex key, while registrations carry the same 32 bytes as Base64.
  auto hexOf = [](char c) { return hexEncode(std::string(32, c)); };
  auto peers = device->peers();
  // Three registrations with two keys leave two peers. The lab adds a relay peer before it
  // replies, so the fake can be read at once.
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[hexOf('a')].allowedIps, std::vector<std::string>{"100.64.0.2/32"});
  EXPECT_EQ(peers[hexOf('b')].allowedIps, std::vector<std::string>{"100.64.0.3/32"});

  // The relay peer is removed before the 200 is sent, so no wait is needed before reading the
  // peers again.
  EXPECT_EQ(call("DELETE", "/lab/devices?device_name=laptop").status, 200);
  peers = device->peers();
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers.contains(hexOf('b')));
  EXPECT_TRUE(registerDevice("desk", 'b')["peers"].empty());

  // The fakes are locals of this test while the lab belongs to the fixture and outlives them, so
  // the lab is stopped while they still exist.
  lab->stop();
  EXPECT_TRUE(device->closed());
  EXPECT_EQ(forwarding.calls().back(), "unredirect cvlab_relay");
}

TEST_F(LabServerTest, ARelayThatCannotStartStopsTheLabFromStarting) {
  platform::FakeWireGuardFactory wireGuard;
  platform::FakeAdapterConfig adapter;
  adapter.setInterfaces({platform::InterfaceInfo{.name = "cvrelay", .index = 7, .up = false, .ipv4 = {}}});
  platform::FakePacketForwarding forwarding;
  // The redirect comes after the device is up, as the calls in the test above show, so this
  // failure leaves a device that has to be closed.
  forwarding.failOn("redirect", "nft: permission denied");
  LabOptions opts;
  opts.relay.wireGuard = true;
  opts.relay.publicHost = "198.51.100.7";
  opts.platform = LabPlatform{&wireGuard, &adapter, &forwarding, nullptr};
  // Passes a copy, because opts is changed and used again below.
  auto started = LabServer::start(opts);
  ASSERT_FALSE(started);
  // start() puts "lab relay: " in front of the relay's own message, so the cause stays readable at
  // the end.
  EXPECT_EQ(started.error().message(), "lab relay: relay wireguard: alternate port: nft: permission denied");
  ASSERT_TRUE(wireGuard.last());
  EXPECT_TRUE(wireGuard.last()->closed());

  // The space and the line break make the host invalid, which startRelay checks before it creates
  // a device.
  opts.relay.publicHost = "bad host\n";
  EXPECT_FALSE(LabServer::start(opts));
}

}  // namespace
}  // namespace cv::lab
