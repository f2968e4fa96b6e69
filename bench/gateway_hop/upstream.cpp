// The fake model provider of the gateway benchmark: an OpenAI-style API over TLS on
// loopback, as fast as the HTTP layer lets it be.
// - POST /v1/chat/completions (and /v1/completions): a small chat completion in JSON; with
//   "stream": true an event stream of "stream_events" chunks (default 20), the first at
//   once and each next one "stream_gap_ms" later (default 1), then the usage and [DONE].
// - GET /v1/models: one model.
// - GET /stats: {"connections": n, "requests": n} since the start or the last
//   POST /stats/reset. A connection is counted once, by its client address, so this is
//   the number of TLS handshakes the upstream served.
// Prints "port=<n> sha256=<fingerprint>" once listening; the certificate (which covers
// 127.0.0.1) is made in "<folder>/.tls", where clients that verify can trust it.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "net/server.hpp"
#include "net/tls_cert.hpp"

using namespace cv;

namespace {

constexpr size_t kBodyLimit = 1u << 20;
constexpr int64_t kDefaultStreamEvents = 20;
constexpr int64_t kDefaultStreamGapMs = 1;
constexpr int64_t kMaxStreamEvents = 100000;
constexpr int64_t kMaxStreamGapMs = 10000;
constexpr size_t kMaxConnections = 8192;

constexpr std::string_view kCompletion =
    R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"bench-model",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello from the bench upstream."},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":7,"total_tokens":19}})";
constexpr std::string_view kChunk =
    "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
    "\"model\":\"bench-model\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"tok \"},\"finish_reason\":null}]}\n\n";
constexpr std::string_view kLastChunk =
    "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
    "\"model\":\"bench-model\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],"
    "\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":20,\"total_tokens\":32}}\n\ndata: [DONE]\n\n";
constexpr std::string_view kModels =
    R"({"object":"list","data":[{"id":"bench-model","object":"model","created":1700000000,"owned_by":"bench"}]})";

class ConnectionCount {
 public:
  void saw(const std::string& remoteAddr) {
    std::lock_guard lock(mu_);
    clients_.insert(remoteAddr);
    ++requests_;
  }
  std::string json() {
    std::lock_guard lock(mu_);
    return "{\"connections\":" + std::to_string(clients_.size()) + ",\"requests\":" + std::to_string(requests_) + "}";
  }
  void reset() {
    std::lock_guard lock(mu_);
    clients_.clear();
    requests_ = 0;
  }

 private:
  std::mutex mu_;  // guards both below
  std::unordered_set<std::string> clients_;
  uint64_t requests_ = 0;
};

void replyJson(net::ResponseWriter& w, int status, std::string_view body) {
  w.headers().set("Content-Type", "application/json");
  w.headers().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  (void)w.write(body);
}

void stream(net::ResponseWriter& w, const Json& body) {
  int64_t events = std::clamp<int64_t>(jsonInt(body, "stream_events", kDefaultStreamEvents), 1, kMaxStreamEvents);
  int64_t gapMs = std::clamp<int64_t>(jsonInt(body, "stream_gap_ms", kDefaultStreamGapMs), 0, kMaxStreamGapMs);
  w.headers().set("Content-Type", "text/event-stream");
  w.headers().set("Cache-Control", "no-cache");
  w.writeHeader(200);
  for (int64_t i = 0; i < events; ++i) {
    if (i > 0 && gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    if (!w.write(kChunk) || !w.flush()) return;
  }
  (void)w.write(kLastChunk);
}

void completions(net::Request& req, net::ResponseWriter& w) {
  auto text = net::readAll(*req.body, kBodyLimit);
  if (!text) return replyJson(w, 400, R"({"error":{"message":"unreadable body"}})");
  auto body = parseJson(*text);
  if (!body || !body->is_object()) return replyJson(w, 400, R"({"error":{"message":"bad JSON"}})");
  if (jsonBool(*body, "stream")) return stream(w, *body);
  replyJson(w, 200, kCompletion);
}

net::Handler upstream(ConnectionCount& count) {
  return [&count](net::Request& req, net::ResponseWriter& w) {
    if (req.path == "/stats") {
      (void)net::readAll(*req.body, kBodyLimit);
      return replyJson(w, 200, count.json());
    }
    if (req.path == "/stats/reset") {
      (void)net::readAll(*req.body, kBodyLimit);
      count.reset();
      return replyJson(w, 200, "{}");
    }
    count.saw(req.remoteAddr);
    if (req.method == "POST" && (req.path == "/v1/chat/completions" || req.path == "/v1/completions"))
      return completions(req, w);
    (void)net::readAll(*req.body, kBodyLimit);
    if (req.path == "/v1/models") return replyJson(w, 200, kModels);
    replyJson(w, 404, R"({"error":{"message":"not found"}})");
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gateway_hop_upstream <tls folder>\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  auto cert = net::loadOrGenerateCert(argv[1], "");
  if (!cert) {
    std::fprintf(stderr, "certificate: %s\n", cert.error().what());
    return 1;
  }
  ConnectionCount count;
  net::ServerOptions opts;
  opts.tls = cert->identity;
  opts.maxConnections = kMaxConnections;
  auto server = net::Server::listen("127.0.0.1", 0, opts, upstream(count));
  if (!server) {
    std::fprintf(stderr, "listen: %s\n", server.error().what());
    return 1;
  }
  std::printf("port=%d sha256=%s\n", (*server)->port(), cert->fingerprint.c_str());
  std::fflush(stdout);
  auto served = (*server)->serve();
  if (!served) std::fprintf(stderr, "serve: %s\n", served.error().what());
  return served ? 0 : 1;
}
