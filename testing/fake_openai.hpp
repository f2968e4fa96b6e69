#pragma once
// A fake OpenAI-compatible model server (LM Studio, llama.cpp, LocalAI and the like) for
// tests: a model list, chat completions plain and streamed, and the product probes.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fake_http_server.hpp"

namespace cv::testing {

// Chat completions in the OpenAI format. A streamed reply sends each piece as its own
// server-sent event, flushed at once; holdLastChunk() makes it wait before the last piece
// until releaseLastChunk(), so a test can show that earlier pieces arrived first.
class FakeChat {
 public:
  std::vector<std::string> pieces = {"Hel", "lo ", "there"};

  void holdLastChunk();
  void releaseLastChunk();
  // Serves POST /v1/chat/completions.
  void serve(net::Request& req, net::ResponseWriter& w);

 private:
  bool waitForRelease(const net::Request& req);
  std::mutex mu_;  // guards hold_
  std::condition_variable cv_;
  bool hold_ = false;
};

class FakeOpenAI {
 public:
  // `product`: "" (plain), "LM Studio", "llama.cpp" or "LocalAI" decides which probe answers.
  explicit FakeOpenAI(std::vector<std::string> models = {"local-model"}, std::string product = "");

  std::string url() const { return http_.url(); }
  int port() const { return http_.port(); }
  FakeHttpServer& http() { return http_; }
  FakeChat& chat() { return chat_; }
  // /v1/models answers 200 with an HTML page instead of the JSON list.
  void answerModelsWithHtml();

 private:
  FakeHttpServer http_;
  FakeChat chat_;
};

}  // namespace cv::testing
