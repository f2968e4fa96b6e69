#pragma once
// A fake Ollama server for tests: /api/version, /api/tags, a streamed /api/pull (progress
// objects, an error object, or a stream cut short), /api/delete, and the OpenAI-style
// /v1/models and /v1/chat/completions. Requests are recorded by the underlying server.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fake_http_server.hpp"
#include "testing/fake_openai.hpp"

namespace cv::testing {

struct FakeModel {
  std::string name;
  int64_t size = 1000;
  std::string family = "llama";
  std::string parameterSize = "1B";
  std::string quantization = "Q4_0";
};

class FakeOllama {
 public:
  FakeOllama();

  std::string url() const { return http_.url(); }
  int port() const { return http_.port(); }
  FakeHttpServer& http() { return http_; }
  FakeChat& chat() { return chat_; }

  void addModel(FakeModel m);
  std::vector<std::string> modelNames();
  // A pull of `model` streams its progress and then {"error": text}.
  void failPull(const std::string& model, std::string text);
  // A pull of `model` is cut off in the middle of the stream.
  void cutPull(const std::string& model);
  // /api/tags answers with this status instead of the list.
  void failTags(int status);

 private:
  void tags(net::Request& req, net::ResponseWriter& w);
  void pull(net::Request& req, net::ResponseWriter& w);
  void remove(net::Request& req, net::ResponseWriter& w);

  FakeHttpServer http_;
  FakeChat chat_;
  std::mutex mu_;  // guards the models and the scripted pull answers
  std::vector<FakeModel> models_;
  std::map<std::string, std::string> pullErrors_;
  std::map<std::string, bool> pullCuts_;
  int tagsStatus_ = 200;
};

}  // namespace cv::testing
