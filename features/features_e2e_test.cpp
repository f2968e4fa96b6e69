// Registrations alone decide which hosted servers the real corvane-service runs: the lab
// turns feature blocks on, changes one, and turns them off, and each server answers on its
// pinned port, or no longer does.
#include <gtest/gtest.h>

#include "lab/service_netns_fixture.hpp"
#include "net/client.hpp"
#include "testing/fake_openai.hpp"

namespace cv {
namespace {

using namespace std::chrono_literals;
using namespace lab::test;

struct HostedPort {
  const char* block;
  int port;
  const char* path;
};
// The storage node and the AI, MCP and A2A gateways on their pinned ports.
const std::vector<HostedPort> kHosted = {
    {"my_storage", 36129, "/v1/health"},
    {"my_gateway", 36140, "/v1/health"},
    {"my_mcp_gateway", 36141, "/health"},
    {"my_a2a_gateway", 36142, "/health"},
    {"my_ai", 36130, "/v1/health"},
};

struct FeaturesEndToEnd : ServiceInNamespace {
  // Any HTTP answer over TLS counts: the server is up on that port.
  bool answers(int port, const char* path) {
    net::ClientOptions opts;
    opts.tlsMode = net::TlsMode::InsecureSkipVerify;
    opts.timeout = 2s;
    net::Client client(opts);
    net::ClientRequest req;
    req.url = "https://127.0.0.1:" + std::to_string(port) + path;
    auto r = client.send(Context::background(), std::move(req));
    return r.has_value() && (*r)->status > 0;
  }
  bool waitUntil(const HostedPort& h, bool up) {
    for (int i = 0; i < 100; ++i) {
      if (answers(h.port, h.path) == up) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  void registerWith(const Json& blocks) {
    size_t before = lab->registrations().size();
    lab->setDeviceBlocks("e2e-device", blocks.is_null() ? "" : blocks.dump());
    for (int i = 0; i < 20; i++) {
      ASSERT_EQ(command({{"cmd", "sync-now"}}).value("ok", false), true);
      if (lab->waitForRegistrations(before + 1, 1s)) return;
    }
    FAIL() << "no registration after the blocks changed";
  }
  size_t logCount(const std::string& text) {
    auto log = readFile(dir.file("service.log"));
    if (!log) return 0;
    size_t n = 0;
    for (size_t at = log->find(text); at != std::string::npos; at = log->find(text, at + 1)) ++n;
    return n;
  }
};

TEST_F(FeaturesEndToEnd, RegistrationsTurnHostedServersOnRestartThemOnAChangeAndTurnThemOff) {
  Json joined = join();
  ASSERT_EQ(joined.value("ok", false), true) << joined.dump();
  for (const auto& h : kHosted) EXPECT_FALSE(answers(h.port, h.path)) << h.block << " before any block";

  // The AI node fronts an OpenAI-style backend that the test serves on the namespace's loopback.
  testing::FakeOpenAI backend;
  Json blocks = Json::object();
  for (const auto& h : kHosted)
    blocks[h.block] = {{"enabled", true}, {"device_id", "e2e-device"}, {"user_id", lab->user()}};
  blocks["my_ai"]["backend"] = "openai";
  blocks["my_ai"]["upstream"] = backend.url();
  // The reverse tunnel dials an endpoint that refuses: it backs off and keeps trying.
  blocks["my_tunnel"] = {{"enabled", true}, {"device_id", "e2e-device"}, {"url", "ws://127.0.0.1:9/t"}};
  registerWith(blocks);
  for (const auto& h : kHosted) EXPECT_TRUE(waitUntil(h, true)) << h.block << " did not come up";
  for (int i = 0; i < 50 && logCount("[tunnel] dial failed: ") == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logCount("[tunnel] connecting to ws://127.0.0.1:9/t (local AI http://127.0.0.1:11434, +mcp/a2a gateways)"), 1u);
  EXPECT_GE(logCount("[tunnel] dial failed: "), 1u);
  EXPECT_EQ(logCount("[storage] toggle on — root=\"\" max_bytes=0"), 1u);
  EXPECT_EQ(logCount("[gateway] toggle on — mesh_ip=100.64.0.2"), 1u);
  EXPECT_EQ(logCount("[ai] toggle on — backend=\"openai\" upstream=" + goQuote(backend.url())), 1u);

  // A changed quota restarts the storage node alone, and it is back on its pinned port.
  blocks["my_storage"]["max_bytes"] = 1 << 30;
  registerWith(blocks);
  for (int i = 0; i < 50 && logCount("[storage] toggle on — root=\"\" max_bytes=1073741824") == 0; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(logCount("[storage] config changed — restarting"), 1u);
  EXPECT_EQ(logCount("[storage] toggle on — root=\"\" max_bytes=1073741824"), 1u);
  EXPECT_TRUE(waitUntil(kHosted[0], true));
  EXPECT_EQ(logCount("pinned port"), 0u) << "a restarted server fell back from its pinned port";
  EXPECT_EQ(logCount("[gateway] config changed — restarting"), 0u);
  EXPECT_EQ(logCount("[gateway] toggle on"), 1u);

  registerWith(Json());  // the blocks are gone: every server stops
  for (const auto& h : kHosted) EXPECT_TRUE(waitUntil(h, false)) << h.block << " still answers";
  for (const char* tag : {"storage", "gateway", "mcp-gateway", "a2a-gateway"})
    EXPECT_EQ(logCount(std::string("[") + tag + "] toggle off — stopping"), 1u) << tag;
  EXPECT_EQ(logCount("[tunnel] directive off — stopping"), 1u);
  EXPECT_EQ(logCount("[ai] toggle off — stopping"), 1u);
}

}  // namespace
}  // namespace cv
