// The official OpenAI Node SDK talks to the node as to any OpenAI-compatible server: it trusts
// the node's certificate through NODE_EXTRA_CA_CERTS and sends the mesh token as its API key.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "ai/test_node.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/linux/process_linux.hpp"

namespace cv::ai {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;

const std::string kInteropDir = std::string(CV_SOURCE_DIR) + "/testing/interop";

// The script's JSON lines by their "kind"; other lines (warnings on standard error) are skipped.
std::map<std::string, json> repliesByKind(const std::string& output) {
  std::map<std::string, json> out;
  for (const auto& line : split(output, '\n')) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("kind")) out[j["kind"].get<std::string>()] = j;
  }
  return out;
}

TEST(OpenAINodeSDK, ChatCompletionWholeAndStreamedThroughTheNode) {
  if (!fileExists(kInteropDir + "/node_modules/openai/package.json"))
    GTEST_SKIP() << "the OpenAI SDK is not installed: run scripts/setup (npm ci in testing/interop)";
  platform::LinuxProcessRunner runner;
  Context limit = Context().withTimeout(60s);
  auto version = runner.run(limit, {.argv = {"node", "--version"}});
  if (!version && version.error().is(platform::errStartFailed()))
    GTEST_SKIP() << "node is not installed: " << version.error().message();
  ASSERT_TRUE(version) << version.error().message();

  test::Node node;
  node.tokensKnownAtOnce = true;  // a token with a fresh answer: forwarded on the event loop
  node.start();
  ASSERT_TRUE(fileExists(node.certPemPath()));
  platform::ProcessSpec spec;
  spec.argv = {"node", kInteropDir + "/openai_chat.mjs", node.url("/v1"), "owner-token", "llama3:8b"};
  spec.env = {{"NODE_EXTRA_CA_CERTS", node.certPemPath()}};
  auto ran = runner.run(limit, spec);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(ran->success()) << ran->output;

  auto replies = repliesByKind(ran->output);
  ASSERT_TRUE(replies.contains("completion")) << ran->output;
  EXPECT_EQ(replies["completion"]["content"], "Hello there");
  EXPECT_EQ(replies["completion"]["model"], "llama3:8b");
  EXPECT_EQ(replies["completion"]["finish_reason"], "stop");

  ASSERT_TRUE(replies.contains("stream")) << ran->output;
  const json& pieces = replies["stream"]["pieces"];
  ASSERT_TRUE(pieces.is_array());
  EXPECT_GT(pieces.size(), 1u) << "the streamed reply came as one piece";
  std::string joined;
  for (const auto& p : pieces) joined += p.get<std::string>();
  EXPECT_EQ(joined, "Hello there");
  EXPECT_EQ(replies["stream"]["finish_reason"], "stop");

  // Both requests reached the backend, and the SDK's key (the mesh token) stayed at the node.
  auto seen = node.ollama.http().requests("POST", "/v1/chat/completions");
  EXPECT_EQ(seen.size(), 2u);
  for (const auto& r : seen) EXPECT_FALSE(r.headers.has("Authorization"));
}

}  // namespace
}  // namespace cv::ai
