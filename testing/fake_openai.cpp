/*
 * Answers OpenAI-style requests from fixed data, so replies are repeatable. The chat part checks
 * the request, then sends its pieces either joined in one JSON object or as a stream of events. A
 * test can hold a stream before its last piece; the serving thread then sleeps on a condition
 * variable until the test thread releases it. The server class adds a model list built once at
 * construction and an optional product probe.
 */
#include "testing/fake_openai.hpp"

#include <nlohmann/json.hpp>

namespace cv::testing {
namespace {

using nlohmann::json;

// The blank line ends the event. dump() escapes newlines within strings, so the JSON stays on its
// single "data:" line. `finish` is null for all but the closing event.
std::string chunkEvent(const std::string& model, const json& delta, const json& finish) {
  json j{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", 1700000000}, {"model", model},
         {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  return "data: " + j.dump() + "\n\n";
}

Reply modelsReply(const std::vector<std::string>& models) {
  json data = json::array();
  for (const auto& m : models) data.push_back({{"id", m}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "fake"}});
  return Reply(200).header("Content-Type", "application/json").body(json{{"object", "list"}, {"data", data}}.dump());
}

}  // namespace

// Stays in force for later streams too, until releaseLastChunk(). Call it before the request is
// sent, or the last piece may already be out.
void FakeChat::holdLastChunk() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

// The flag is kept, so a release that comes before the stream reaches its last piece is not lost.
void FakeChat::releaseLastChunk() {
  std::lock_guard lock(mu_);
  hold_ = false;
  cv_.notify_all();
}

// Sleeps in steps of 50 ms, because the end of the request does not signal cv_ and has to be
// polled. 200 steps bound the wait to about 10 s. False means still held: the request ended or the
// time ran out.
bool FakeChat::waitForRelease(const net::Request& req) {
  std::unique_lock lock(mu_);
  for (int i = 0; i < 200 && hold_ && !req.ctx.done(); ++i) cv_.wait_for(lock, std::chrono::milliseconds(50));
  return !hold_;
}

// `pieces` is read without the lock, which guards only the hold flag, so a test should set it
// before sending requests.
void FakeChat::serve(net::Request& req, net::ResponseWriter& w) {
  auto body = net::readAll(*req.body);
  json in = json::parse(body ? *body : "", nullptr, false);
  if (req.method != "POST" || !in.is_object() || !in.contains("messages")) {
    w.headers().set("Content-Type", "application/json");
    w.writeHeader(400);
    (void)w.write(R"({"error":{"message":"bad request","type":"invalid_request_error"}})");
    return;
  }
  std::string model = in.value("model", "fake-model");
  // The plain form ignores a hold; the default pieces join to "Hello there". The token counts are
  // constants and do not follow the text.
  if (!in.value("stream", false)) {
    std::string text;
    for (const auto& p : pieces) text += p;
    json out{{"id", "chatcmpl-fake"},
             {"object", "chat.completion"},
             {"created", 1700000000},
             {"model", model},
             {"choices", json::array({{{"index", 0},
                                       {"message", {{"role", "assistant"}, {"content", text}}},
                                       {"finish_reason", "stop"}}})},
             {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 3}, {"total_tokens", 6}}}};
    w.headers().set("Content-Type", "application/json");
    w.writeHeader(200);
    (void)w.write(out.dump());
    return;
  }
  w.headers().set("Content-Type", "text/event-stream");
  w.headers().set("Cache-Control", "no-cache");
  // The opening event carries only the role and is flushed at once, so a client sees the stream
  // start even while the last piece is held.
  w.writeHeader(200);
  (void)w.write(chunkEvent(model, {{"role", "assistant"}, {"content", ""}}, nullptr));
  (void)w.flush();
  for (size_t i = 0; i < pieces.size(); ++i) {
    // With a single piece this holds back all the text. If the hold is not released, the stream
    // ends without the stop event and [DONE], so a client can tell it from a complete one.
    if (i + 1 == pieces.size() && !waitForRelease(req)) return;
    if (!w.write(chunkEvent(model, {{"content", pieces[i]}}, nullptr)) || !w.flush()) return;
  }
  (void)w.write(chunkEvent(model, json::object(), "stop"));
  (void)w.write("data: [DONE]\n\n");
  (void)w.flush();
}

// `product` is compared exactly; with another value no probe is scripted, and those paths get the
// server's 404.
FakeOpenAI::FakeOpenAI(std::vector<std::string> models, std::string product) {
  http_.on("GET", "/v1/models", modelsReply(models));
  http_.on("POST", "/v1/chat/completions", [this](net::Request& req, net::ResponseWriter& w) { chat_.serve(req, w); });
  if (product == "LM Studio") http_.on("GET", "/api/v0/models", Reply(200).body("{}"));
  if (product == "llama.cpp") http_.on("GET", "/props", Reply(200).body("{}"));
  if (product == "LocalAI") http_.on("GET", "/readyz", Reply(200).body("OK"));
}

// Replaces the list scripted by the constructor. The status stays 200, so only the content type
// and the body give the page away.
void FakeOpenAI::answerModelsWithHtml() {
  http_.on("GET", "/v1/models",
           Reply(200).header("Content-Type", "text/html").body("<!doctype html><html><body>hi</body></html>"));
}

}  // namespace cv::testing
