// The node's JSON in both directions: what the control server receives and what the
// backends send.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/control_json.hpp"
#include "ai/ollama_json.hpp"
#include "ai/server_json.hpp"

namespace cv::ai {
namespace {

// Serialises an untouched update and a filled one, then parses the text back, so these checks do
// not depend on key order.
TEST(StatusUpdateJson, AlwaysCarriesTwelveKeysWithNullAndEmptyListsApart) {
  StatusUpdate empty;
  auto j = nlohmann::json::parse(statusUpdateJson(empty));
  EXPECT_EQ(j.size(), 12u);
  for (const char* key : {"listen_port", "cert_sha256", "models", "ram_bytes", "vram_bytes", "gpu", "cpu_cores",
                          "free_disk_bytes", "last_error", "backend_state", "backend_progress", "detected_endpoints"})
    EXPECT_TRUE(j.contains(key)) << key;
  // A model list that was never set is written as null, which a reader can tell from the empty
  // list checked at the end.
  EXPECT_TRUE(j["models"].is_null());
  EXPECT_TRUE(j["detected_endpoints"].is_null());
  // Unset numbers and strings are still written, as 0 and "".
  EXPECT_EQ(j["listen_port"], 0);
  EXPECT_EQ(j["gpu"], "");

  StatusUpdate full;
  full.listenPort = 36130;
  full.certSha256 = "ab";
  full.models = std::vector<ModelInfo>{{"llama3:8b", 42, "llama", "8B", "Q4_0"}, {"tiny", 1, "", "", ""}};
  full.resources = {.ramBytes = 1 << 30, .vramBytes = 2, .gpu = "RTX <1>", .cpuCores = 8, .freeDiskBytes = 3};
  full.detectedEndpoints = {{"http://127.0.0.1:1234", 1234, "LM Studio"}};
  std::string text = statusUpdateJson(full);
  // Looks at the raw text because parsing would turn the escapes back into < and >.
  EXPECT_NE(text.find("RTX \\u003c1\\u003e"), std::string::npos) << "HTML characters are escaped";
  j = nlohmann::json::parse(text);
  EXPECT_EQ(j.size(), 12u);
  EXPECT_EQ(j["models"][0], (nlohmann::json{{"name", "llama3:8b"}, {"size", 42}, {"family", "llama"},
                                            {"parameter_size", "8B"}, {"quantization", "Q4_0"}}));
  // Whole objects are compared, so an extra "family":"" would fail here.
  EXPECT_EQ(j["models"][1], (nlohmann::json{{"name", "tiny"}, {"size", 1}})) << "empty details are left out";
  EXPECT_EQ(j["detected_endpoints"][0]["product"], "LM Studio");
  EXPECT_EQ(j["cpu_cores"], 8);

  // Set but empty: this must come out as [], not null.
  full.models = std::vector<ModelInfo>{};
  EXPECT_TRUE(nlohmann::json::parse(statusUpdateJson(full))["models"].is_array());
}

TEST(OllamaJson, TagsAndPullEvents) {
  // The line break inside the raw string falls between JSON tokens, where white space is allowed.
  // The second entry has no "details" at all.
  auto tags = parseOllamaTags(R"({"models":[{"name":"qwen2:0.5b","size":352,"details":
      {"family":"qwen2","parameter_size":"494M","quantization_level":"Q4_0"}},{"name":"bare","size":1}]})");
  ASSERT_TRUE(tags);
  ASSERT_EQ(tags->size(), 2u);
  EXPECT_EQ((*tags)[0], (ModelInfo{"qwen2:0.5b", 352, "qwen2", "494M", "Q4_0"}));
  EXPECT_EQ((*tags)[1], (ModelInfo{"bare", 1, "", "", ""}));
  EXPECT_TRUE(parseOllamaTags(R"({"models":[]})")->empty());
  // Text that is not JSON is an error, not an empty list.
  EXPECT_FALSE(parseOllamaTags("<html>"));

  auto ev = parsePullEvent(R"({"status":"pulling","total":100,"completed":40})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->total, 100);
  EXPECT_EQ(ev->completed, 40);
  // An event may carry nothing but an error.
  EXPECT_EQ(parsePullEvent(R"({"error":"manifest unknown"})")->error, "manifest unknown");
  // The quote in the name must be escaped, or it would end the JSON string early.
  EXPECT_EQ(ollamaPullBody("a\"b"), R"({"name":"a\"b","stream":true})");
}

TEST(OpenAIModelsJson, OnlyTheDataShapeCounts) {
  // The entry with the empty id is dropped, so two of three remain and index 1 is m2.
  auto ok = parseOpenAIModels(R"({"object":"list","data":[{"id":"m1"},{"id":""},{"id":"m2"}]})");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].name, "m2");
  // Each text fails at a different check: not JSON, not an object, no "data" key, and an entry
  // that is a number.
  for (const char* bad : {"<!doctype html><html></html>", "[]", R"({"models":[]})", R"({"data":[1]})"})
    EXPECT_FALSE(parseOpenAIModels(bad)) << bad;
}

TEST(ControlJson, ReleaseDesiredAndProgress) {
  auto rel = parseRuntimeRelease(R"({"version":"0.5.7","url":"https://x/o.tgz","sha256":"AB","archive":"tgz",
                                     "bin_path":"bin/ollama"})");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->binPath, "bin/ollama");
  EXPECT_EQ(rel->archive, "tgz");
  // A null list is accepted and read as empty.
  auto want = parseDesiredModels(R"({"desired_models":["a","b"],"remove_models":null})");
  ASSERT_TRUE(want);
  EXPECT_EQ(want->desired, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(want->remove.empty());
  // Compared as text, so "model" has to stay in front of "percent".
  EXPECT_EQ(modelProgressBody("a", 42), R"({"model":"a","percent":42})");
}

}  // namespace
}  // namespace cv::ai
