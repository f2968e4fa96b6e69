/*
 * Lets a test drive a whole gateway over https within one process. LiveGateway fills a
 * configuration with a manual clock, a usage recorder and a token table; a test may change cfg,
 * then calls start(), open() to get a session id, and call() or post() with that id. The gateway's
 * upstreams can be FakeMcpHttp servers or the script that stdioSpec() names. Requests and usage
 * are recorded under a mutex and handed out as copies, so a test can read them while the gateway
 * is still working.
 */
#pragma once
// What the MCP gateway's tests share: a fake streamable-HTTP MCP server answering from a
// table, a recording usage reporter, a table validator, and a whole gateway on a loopback
// port with a client that speaks to it.
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>

#include "base/manual_clock.hpp"
#include "mcp/gateway.hpp"
#include "net/client.hpp"
#include "platform/linux/process_linux.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace cv::mcp::test {

using nlohmann::json;

// The build has to define CV_SOURCE_DIR as a string, or this header does not compile.
inline const std::string kFakeStdio = std::string(CV_SOURCE_DIR) + "/mcp/testdata/fake_stdio_mcp.py";

// A streamable-HTTP MCP server: each method answers from `results` (a result, or an
// "error" object when the value has one), in JSON or as an event stream preceded by a
// server notification; it hands out a session id at initialize.
class FakeMcpHttp {
 public:
  explicit FakeMcpHttp(bool sse = false) : sse_(sse) {
    http.on("POST", "/mcp", [this](net::Request& req, net::ResponseWriter& w) { serve(req, w); });
    http.on("DELETE", "/mcp", testing::Reply(200));
  }
  void answer(const std::string& method, json result) {
    std::lock_guard lock(mu_);
    results_[method] = std::move(result);
  }
  // A handler of its own for `method`.
  void handle(const std::string& method, std::function<void(const json&, net::ResponseWriter&)> fn) {
    std::lock_guard lock(mu_);
    // A handler set here wins over an answer set for the same method.
    custom_[method] = std::move(fn);
  }
  std::vector<json> received(const std::string& method) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& m : seen_)
      if (m.value("method", "") == method) out.push_back(m);
    return out;
  }
  std::string url() const { return http.url() + "/mcp"; }
  std::string sessionId = "up-session-1";
  testing::FakeHttpServer http;

 private:
  void serve(net::Request& req, net::ResponseWriter& w) {
    auto body = net::readAll(*req.body);
    json msg = json::parse(body ? *body : "", nullptr, false);
    std::function<void(const json&, net::ResponseWriter&)> custom;
    // Stays an empty object when no answer was set, so an unknown method succeeds with an empty
    // result.
    json result = json::object();
    {
      std::lock_guard lock(mu_);
      seen_.push_back(msg);
      std::string method = msg.value("method", "");
      if (auto it = custom_.find(method); it != custom_.end()) custom = it->second;
      if (auto it = results_.find(method); it != results_.end()) result = it->second;
    }
    // Runs on a copy after the lock is released, so a handler may call answer() or received()
    // itself. It writes the whole response: for initialize it must also set the session header if
    // the test needs one.
    if (custom) return custom(msg, w);
    if (msg.value("method", "") == "initialize") w.headers().set("Mcp-Session-Id", sessionId);
    if (!msg.contains("id")) {
      w.writeHeader(202);
      return;
    }
    // With id 7 and an answer of {"error": {"code": 1}}, the reply carries id 7 and that error
    // object; an answer without an "error" key goes whole under "result".
    json out = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
    if (result.contains("error")) out["error"] = result["error"];
    else out["result"] = result;
    // The notification goes first, so a reader has to skip an event without an id before it finds
    // the answer.
    if (sse_) {
      w.headers().set("Content-Type", "text/event-stream");
      (void)w.write("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n");
      (void)w.write("data: " + out.dump() + "\n\n");
      return;
    }
    w.headers().set("Content-Type", "application/json");
    (void)w.write(out.dump());
  }

  bool sse_;
  std::mutex mu_;  // guards the tables and seen_
  std::map<std::string, json> results_;
  std::map<std::string, std::function<void(const json&, net::ResponseWriter&)>> custom_;
  std::vector<json> seen_;
};

class RecordingUsage final : public gateway::UsageReporter {
 public:
  void report(const Context&, const gateway::UsageRecord& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  std::vector<gateway::UsageRecord> records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;  // guards records_
  std::vector<gateway::UsageRecord> records_;
};

// Tokens: "owner" and "svc" (the service token) pass; "stranger" is another user's;
// "tools:<a,b>" is the owner's key allowed those tools ("tools:" allows none).
class TableValidator final : public hosted::AuthValidator {
 public:
  Result<std::string> validate(const Context& ctx, const std::string& token) override {
    // Uses the same table and drops the scope, so a "tools:" token gives plain "u-owner" here.
    auto s = validateWithScope(ctx, token);
    if (!s) return fail(s.error());
    return s->userId;
  }
  Result<hosted::ScopedUser> validateWithScope(const Context&, const std::string& token) override {
    if (token == "owner") return hosted::ScopedUser{"u-owner", std::nullopt};
    if (token == "stranger") return hosted::ScopedUser{"u-other", std::nullopt};
    if (token.starts_with("tools:")) {
      hosted::KeyScope scope;
      // Set to an empty list, not left unset, so that "tools:" means no tools; the "owner" token
      // carries no scope at all.
      scope.allowTools = std::vector<std::string>{};
      std::string list = token.substr(6);
      // For "a,b", the comma at 1 gives "a" and start 2; with no further comma, the end at 3 gives
      // "b" and start 4, which ends the loop.
      for (size_t start = 0; start < list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        scope.allowTools->push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
      return hosted::ScopedUser{"u-owner", scope};
    }
    // "svc" ends here too: this table does not know it, and LiveGateway gives it to the gateway as
    // cfg.serviceToken.
    return fail("unauthorized");
  }
};

inline ServerSpec httpSpec(const std::string& name, const std::string& url) {
  ServerSpec s;
  s.name = name;
  s.url = url;
  return s;
}

inline ServerSpec stdioSpec(const std::string& name, const std::string& mode) {
  ServerSpec s;
  s.name = name;
  s.transport = "stdio";
  // Holds a folder separator, so resolveCommand() takes it as written and searches no folders.
  s.command = "/usr/bin/python3";
  s.args = {kFakeStdio, mode};
  return s;
}

struct Reply {
  // Stays 0 when send() got no response at all.
  int status = 0;
  net::Headers headers;
  std::string body;
  // Gives a discarded value instead of throwing when the body is not JSON.
  json j() const { return json::parse(body, nullptr, false); }
};

// A gateway on 127.0.0.1 with a manual clock, its usage recorded.
struct LiveGateway {
  testing::TempDir state;
  ManualClock clock;
  platform::LinuxProcessRunner runner;
  std::shared_ptr<RecordingUsage> usage = std::make_shared<RecordingUsage>();
  McpConfig cfg;
  std::unique_ptr<McpGateway> gateway;
  Context ctx;
  std::jthread serving;
  net::Client client{[] {
    net::ClientOptions o;
    o.tlsMode = net::TlsMode::InsecureSkipVerify;
    o.timeout = std::chrono::seconds(30);
    return o;
  }()};

  // Only fills the configuration. cfg points at runner and clock in this object; they are declared
  // before the gateway and so destroyed after it.
  LiveGateway() {
    cfg.userId = "u-owner";
    cfg.deviceId = "dev-1";
    cfg.serviceToken = "svc";
    cfg.stateDir = state.path();
    cfg.authValidator = std::make_shared<TableValidator>();
    cfg.usageReporter = usage;
    cfg.listenHost = "127.0.0.1";
    cfg.pinnedPort = 0;
    cfg.runner = &runner;
    cfg.clock = &clock;
    cfg.dropStdioPrivileges = false;
  }
  ~LiveGateway() {
    // join() waits for serve() to return, and the lambda ignores the thread's own stop request, so
    // the context given to start() is cancelled first.
    ctx.cancel();
    if (serving.joinable()) serving.join();
  }
  void start() {
    auto g = McpGateway::start(ctx, cfg);
    if (!g) throw std::runtime_error(g.error().message());
    gateway = std::move(*g);
    serving = std::jthread([this] { (void)gateway->serve(); });
  }
  std::string url(const std::string& path = "/mcp") const {
    // Needs start() to have run, since the port is read from the gateway.
    return "https://127.0.0.1:" + std::to_string(gateway->port()) + path;
  }
  Reply send(const std::string& method, const std::string& body, const std::string& token = "owner",
             const std::string& session = "") {
    net::ClientRequest req;
    req.method = method;
    req.url = url();
    req.body = body;
    // An empty token or session leaves its header out, so a test can send a request without it.
    if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
    if (!session.empty()) req.headers.set("Mcp-Session-Id", session);
    req.headers.set("Content-Type", "application/json");
    auto r = client.fetch(Context().withTimeout(std::chrono::seconds(30)), std::move(req));
    if (!r) return {};
    return {r->status, r->headers, r->body};
  }
  Reply post(const json& msg, const std::string& session = "", const std::string& token = "owner") {
    return send("POST", msg.dump(), token, session);
  }
  // initialize; the new session's id.
  std::string open(const std::string& token = "owner") {
    auto r = post({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", json::object()}}, "", token);
    return r.headers.get("Mcp-Session-Id");
  }
  json call(const std::string& session, const std::string& method, json params = json::object(),
            const std::string& token = "owner", json id = 7) {
    // Returns the parsed body alone; a test that checks the HTTP status uses post().
    return post({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}, session, token).j();
  }
};

}  // namespace cv::mcp::test
