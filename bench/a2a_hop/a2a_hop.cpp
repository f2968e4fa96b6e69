// One hop of the A2A gateway: "message/send" through the gateway (bearer check, input and
// output screening with blocked patterns and PII redaction, usage records to a reporter
// that drops them) against the same call straight to the agent, taken in turns in the same
// run. The agent is a loopback HTTP server answering a fixed JSON-RPC message; the client
// keeps its connections. Prints p50 and p99 of each, the added latency and the ratio.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "a2a/gateway.hpp"
#include "base/task.hpp"
#include "hosted/pinned.hpp"
#include "testing/temp_dir.hpp"

namespace cv {
namespace {

using Micros = std::chrono::duration<double, std::micro>;

constexpr int kRounds = 5;
constexpr int kCallsPerRound = 400;
const std::string kToken = "bench-token";
const std::string kAnswer =
    R"({"jsonrpc":"2.0","id":1,"result":{"kind":"message","role":"agent","parts":[{"kind":"text","text":"Here is the plan for the week, step by step."}]}})";
const std::string kSend =
    R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":{"message":{"role":"user","parts":[{"kind":"text","text":"Plan my week, and mail it to me."}]}}})";

class FixedToken final : public hosted::AuthValidator {
 public:
  Result<std::string> validate(const Context&, const std::string& token) override {
    if (token == kToken) return std::string("u-bench");
    return fail("unauthorized");
  }
};

class DroppedUsage final : public gateway::UsageReporter {
 public:
  void report(const Context&, const gateway::UsageRecord&) override {}
};

struct Percentiles {
  double p50 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Appends the latency of `n` sends through `client` to `url`; false on the first failure.
bool sendMany(net::Client& client, const std::string& url, int n, std::vector<double>& out) {
  for (int i = 0; i < n; i++) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.set("Authorization", "Bearer " + kToken);
    req.headers.set("Content-Type", "application/json");
    req.body = kSend;
    auto start = std::chrono::steady_clock::now();
    auto reply = client.fetch(Context().withTimeout(std::chrono::seconds(10)), std::move(req));
    out.push_back(Micros(std::chrono::steady_clock::now() - start).count());
    if (!reply || reply->status != 200 || reply->body.find("\"result\"") == std::string::npos) {
      fmt::print(stderr, "send to {} failed: {}\n", url, reply ? reply->body : reply.error().message());
      return false;
    }
  }
  return true;
}

int run() {
  auto agent = net::Server::listen("127.0.0.1", 0, {}, [](net::Request& req, net::ResponseWriter& w) {
    (void)net::readAll(*req.body);
    w.headers().set("Content-Type", "application/json");
    w.writeHeader(200);
    (void)w.write(kAnswer);
  });
  if (!agent) return fmt::print(stderr, "agent: {}\n", agent.error().message()), 1;
  Context ctx;
  Task agentServing = Task::start(ctx, [&](const Context&) { (void)(*agent)->serve(); }, "[bench] agent");
  std::string agentUrl = "http://127.0.0.1:" + std::to_string((*agent)->port()) + "/rpc";

  testing::TempDir state;
  a2a::A2AConfig cfg;
  cfg.userId = "u-bench";
  cfg.stateDir = state.path();
  cfg.listenHost = "127.0.0.1";
  cfg.pinnedPort = 0;
  cfg.authValidator = std::make_shared<FixedToken>();
  cfg.usageReporter = std::make_shared<DroppedUsage>();
  guardrails::Guardrails g;
  g.blockedPatterns = {"password", "/api[_-]?key/", "confidential"};
  g.piiRedact = true;
  cfg.guardrails = g;
  a2a::AgentSpec spec;
  spec.name = "planner";
  spec.url = agentUrl;
  cfg.agents = {spec};
  auto gw = a2a::A2AGateway::start(ctx, cfg);
  if (!gw) return fmt::print(stderr, "gateway: {}\n", gw.error().message()), 1;
  Task gwServing = Task::start(ctx, [&](const Context&) { (void)(*gw)->serve(); }, "[bench] gateway");
  std::string gwUrl = "https://127.0.0.1:" + std::to_string((*gw)->port()) + "/a2a/planner";

  net::Client direct;
  auto through = hosted::pinnedClient((*gw)->certFingerprint());
  std::vector<double> directTimes, gatewayTimes;
  // Warm both paths (connections, caches), then take the rounds in turns.
  std::vector<double> warm;
  if (!sendMany(direct, agentUrl, 50, warm) || !sendMany(*through, gwUrl, 50, warm)) return 1;
  for (int r = 0; r < kRounds; r++) {
    if (!sendMany(direct, agentUrl, kCallsPerRound, directTimes)) return 1;
    if (!sendMany(*through, gwUrl, kCallsPerRound, gatewayTimes)) return 1;
  }
  auto d = percentiles(directTimes);
  auto t = percentiles(gatewayTimes);
  fmt::print("message/send, {} calls each, one connection, in turns\n", directTimes.size());
  fmt::print("{:<34} {:>10} {:>10}\n", "", "p50 (us)", "p99 (us)");
  fmt::print("{:<34} {:>10.0f} {:>10.0f}\n", "direct to the agent (HTTP)", d.p50, d.p99);
  fmt::print("{:<34} {:>10.0f} {:>10.0f}\n", "through the gateway (HTTPS)", t.p50, t.p99);
  fmt::print("{:<34} {:>10.0f} {:>10.0f}\n", "added by the gateway", t.p50 - d.p50, t.p99 - d.p99);
  fmt::print("{:<34} {:>10.2f} {:>10.2f}\n", "ratio gateway / direct", t.p50 / d.p50, t.p99 / d.p99);

  ctx.cancel();
  gwServing.stop();
  (*agent)->close();
  agentServing.stop();
  return 0;
}

}  // namespace
}  // namespace cv

int main() { return cv::run(); }
