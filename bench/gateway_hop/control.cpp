// The control server the gateway benchmark's gateway talks to, answering from a file:
// a JSON object whose keys are "METHOD /path" (no query) and whose values are the 200
// replies, such as {"GET /api/ai-servers": {"servers": [...]}}. Any other request is 404.
// GET /calls gives how often each key was asked for (the usage reports among them).
// Prints "port=<n>" once listening on loopback (plain HTTP).
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "net/server.hpp"

using namespace cv;

namespace {

constexpr size_t kMaterialLimit = 1u << 20;
constexpr size_t kBodyLimit = 1u << 20;

class Answers {
 public:
  explicit Answers(std::map<std::string, std::string> replies) : replies_(std::move(replies)) {}

  void serve(net::Request& req, net::ResponseWriter& w) {
    (void)net::readAll(*req.body, kBodyLimit);
    std::string key = req.method + " " + req.path;
    std::string body;
    int status = 404;
    if (key == "GET /calls") {
      status = 200;
      body = callsJson();
    } else if (auto it = replies_.find(key); it != replies_.end()) {
      status = 200;
      body = it->second;
      count(key);
    } else {
      body = R"({"error":"not found"})";
      count(key);
    }
    w.headers().set("Content-Type", "application/json");
    w.headers().set("Content-Length", std::to_string(body.size()));
    w.writeHeader(status);
    (void)w.write(body);
  }

 private:
  void count(const std::string& key) {
    std::lock_guard lock(mu_);
    ++calls_[key];
  }
  std::string callsJson() {
    std::lock_guard lock(mu_);
    Json out = Json::object();
    for (const auto& [key, n] : calls_) out[key] = n;
    return jsonCompact(out);
  }

  const std::map<std::string, std::string> replies_;
  std::mutex mu_;  // guards calls_
  std::map<std::string, uint64_t> calls_;
};

Result<std::map<std::string, std::string>> loadReplies(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  if (text->size() > kMaterialLimit) return fail("material file past 1 MiB");
  auto doc = parseJson(*text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("material file: want an object");
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : doc->items()) out.emplace(key, jsonCompact(value));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gateway_hop_control <material.json>\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  auto replies = loadReplies(argv[1]);
  if (!replies) {
    std::fprintf(stderr, "%s: %s\n", argv[1], replies.error().what());
    return 1;
  }
  Answers answers(std::move(*replies));
  auto server = net::Server::listen("127.0.0.1", 0, {},
                                    [&answers](net::Request& req, net::ResponseWriter& w) { answers.serve(req, w); });
  if (!server) {
    std::fprintf(stderr, "listen: %s\n", server.error().what());
    return 1;
  }
  std::printf("port=%d\n", (*server)->port());
  std::fflush(stdout);
  auto served = (*server)->serve();
  if (!served) std::fprintf(stderr, "serve: %s\n", served.error().what());
  return served ? 0 : 1;
}
