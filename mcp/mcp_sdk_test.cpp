// The official MCP SDK client drives the gateway as it would any MCP server, with a real
// stdio server (the reference "everything" server) and a streamable-HTTP server written
// with the SDK behind it.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "base/files.hpp"
#include "base/text.hpp"
#include "testing/interop_scripts.hpp"
#include "mcp/test_util.hpp"

namespace cv::mcp {
namespace {

using namespace test;
using namespace std::chrono_literals;
using testing::resultsByOp;

const std::string kInteropDir = std::string(CV_SOURCE_DIR) + "/testing/interop";

// Whether a user with no rights of its own ("nobody") can read `file`: every folder above it
// must let others through. A checkout in a private folder (a CI runner's home) does not.
bool othersCanRead(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if ((fs::status(file, ec).permissions() & fs::perms::others_read) == fs::perms::none) return false;
  for (auto dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if ((fs::status(dir, ec).permissions() & fs::perms::others_exec) == fs::perms::none) return false;
    if (dir == dir.root_path()) break;
  }
  return true;
}

// The SDK's HTTP server on a free port, in JSON or event-stream mode.
struct SdkHttpServer {
  std::unique_ptr<platform::PipedProcess> proc;
  int port = 0;
  SdkHttpServer(platform::LinuxProcessRunner& runner, const std::string& reply) {
    auto p = runner.startPiped(Context(), {.argv = {"node", kInteropDir + "/mcp_echo_server.mjs", "http", "0", reply}});
    if (!p) return;
    proc = std::move(*p);
    std::string out;
    while (out.find('\n') == std::string::npos) {
      auto chunk = proc->read(Context().withTimeout(20s), 256);
      if (!chunk || chunk->empty()) return;
      out += *chunk;
    }
    if (out.starts_with("listening ")) port = std::stoi(out.substr(10));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
};

std::map<std::string, json> runClient(platform::LinuxProcessRunner& runner, const std::string& url,
                                      const std::string& echoTool) {
  platform::ProcessSpec spec;
  spec.argv = {"node", kInteropDir + "/mcp_gateway_client.mjs", url, "owner", echoTool};
  spec.env = {{"NODE_TLS_REJECT_UNAUTHORIZED", "0"}, {"NODE_NO_WARNINGS", "1"}};
  auto ran = runner.run(Context().withTimeout(90s), spec);
  EXPECT_TRUE(ran) << ran.error().message();
  if (!ran) return {};
  EXPECT_TRUE(ran->success()) << ran->output;
  return resultsByOp(ran->output);
}

TEST(McpSdkThroughTheGateway, ClientSeesBothUpstreamsAndEndsItsSession) {
  platform::LinuxProcessRunner runner;
  if (auto missing = testing::interopMissing(runner, kInteropDir, {"@modelcontextprotocol/sdk"}))
    GTEST_SKIP() << *missing;
  for (std::string reply : {"json", "sse"}) {
    SCOPED_TRACE(reply);
    SdkHttpServer http(runner, reply);
    ASSERT_GT(http.port, 0);
    LiveGateway g;
    ServerSpec everything;
    everything.name = "every";
    everything.transport = "stdio";
    everything.command = "node";
    std::string script = kInteropDir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    everything.args = {script, "stdio"};
    g.cfg.servers = {httpSpec("echo", http.url()), everything};
    // As in production, the child runs as nobody when we are root, unless nobody cannot
    // reach the checkout (the privilege drop itself has its own test).
    g.cfg.dropStdioPrivileges = othersCanRead(script);
    if (!g.cfg.dropStdioPrivileges) std::cerr << "note: the stdio server keeps our user: nobody cannot read " << script << "\n";
    auto guard = std::make_shared<guardrails::Guardrails>();
    guard->piiRedact = true;
    g.cfg.guardrails = guard;
    g.start();

    auto out = runClient(runner, g.url(), "echo__echo");
    for (const auto& op : {"connect", "tools", "call", "prompts", "prompt", "resources", "read", "close"}) {
      ASSERT_TRUE(out.contains(op)) << op;
      EXPECT_NE(out[op]["kind"], "error") << op << ": " << out[op].dump();
    }
    EXPECT_EQ(out["connect"]["server"], "Corvane MCP Gateway");
    std::set<std::string> tools;
    for (const auto& n : out["tools"]["names"]) tools.insert(n.get<std::string>());
    EXPECT_TRUE(tools.contains("echo__echo"));
    EXPECT_TRUE(tools.contains("every__echo")) << out["tools"].dump();
    EXPECT_EQ(json::parse(out["call"]["text"].get<std::string>()),
              json({{"text", "mail [REDACTED-EMAIL]"}, {"n", 7}}));
    std::set<std::string> prompts;
    for (const auto& n : out["prompts"]["names"]) prompts.insert(n.get<std::string>());
    EXPECT_TRUE(prompts.contains("greet"));
    EXPECT_EQ(out["prompt"]["text"], "hello ann");
    EXPECT_EQ(out["read"]["text"], "memo one");
    EXPECT_EQ(out["unknown"]["kind"], "error");
    EXPECT_EQ(out["unknown"]["code"], -32601);
    EXPECT_EQ(g.gateway->sessionCount(), 0u) << "the client's DELETE ended the session";
  }
}

}  // namespace
}  // namespace cv::mcp
