// One hop of the MCP gateway: tools/call round trips through the gateway against the same
// SDK upstream called directly (p50, p99 at 1 and 16 sessions), tools/list across 10 HTTP
// upstreams that each take 50 ms (fan-out: about 50 ms, not 500), and the memory an idle
// session holds. Usage: mcp_hop_bench SOURCE_DIR [calls-per-session]
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <thread>

#include "base/files.hpp"
#include "mcp/test_util.hpp"

using namespace cv;
using namespace cv::mcp;
using namespace std::chrono_literals;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

namespace {

// Takes resident memory from the VmRSS line. std::stol skips the blanks after the label and stops
// at the unit, so "VmRSS:    5120 kB" gives 5120. An unreadable file or a missing line gives 0.
long rssKiB() {
  auto status = readFile("/proc/self/status");
  if (!status) return 0;
  auto at = status->find("VmRSS:");
  return at == std::string::npos ? 0 : std::stol(status->substr(at + 6));
}

// A JSON-RPC conversation with one MCP endpoint over a kept connection.
struct RpcClient {
  // Borrowed, so the client must outlive this object; the threads in roundTrips share one.
  net::Client& client;
  // session stays empty until a reply carries an Mcp-Session-Id, and later requests send it back.
  std::string url, token, session;
  int next = 1;
  // Throws only when the fetch itself fails. The HTTP status is not looked at, and a body that is
  // not JSON, such as the empty answer to a notification, comes back as a discarded value instead
  // of an exception.
  json post(const json& msg) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.body = msg.dump();
    req.headers.set("Content-Type", "application/json");
    req.headers.set("Accept", "application/json, text/event-stream");
    if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
    if (!session.empty()) req.headers.set("Mcp-Session-Id", session);
    auto r = client.fetch(Context().withTimeout(30s), std::move(req));
    if (!r) throw std::runtime_error(r.error().message());
    if (session.empty()) session = r->headers.get("Mcp-Session-Id");
    return json::parse(r->body, nullptr, false);
  }
  // The order matters: the reply to initialize supplies the session id that the notification then
  // carries. The notification has no id and so uses up no number, which leaves 2 for the first
  // call().
  void open() {
    post({{"jsonrpc", "2.0"}, {"id", next++}, {"method", "initialize"},
          {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                      {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}});
    post({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  json call(const std::string& tool) {
    return post({{"jsonrpc", "2.0"}, {"id", next++}, {"method", "tools/call"},
                 {"params", {{"name", tool}, {"arguments", {{"text", "hello"}}}}}});
  }
};

struct Figures {
  double p50, p99;
};

// Takes a copy, so sorting leaves the caller's order alone, and needs at least one sample. With
// 200 samples p50 is index 100 and p99 index 198; with 20 they are 10 and 19, so p99 is then the
// slowest one.
Figures percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// `sessions` clients at once, each making `calls` tool calls; the latencies in ms.
Figures roundTrips(const std::string& url, const std::string& token, const std::string& tool, int sessions, int calls) {
  net::ClientOptions o;
  o.tlsMode = net::TlsMode::InsecureSkipVerify;
  net::Client client(o);
  // One vector per session, all made before the threads start, so each thread appends to its own
  // without a lock.
  std::vector<std::vector<double>> each(sessions);
  std::vector<std::jthread> threads;
  for (int s = 0; s < sessions; ++s) {
    // s is captured by value because the loop goes on changing it; the references stay valid
    // because the threads are joined before this function returns.
    threads.emplace_back([&, s] {
      RpcClient c{client, url, token, {}};
      c.open();
      // The first 10 calls of each session warm it up and are not recorded, so 16 sessions of 200
      // calls give 3200 samples.
      for (int i = 0; i < calls + 10; ++i) {
        auto t0 = Steady::now();
        auto r = c.call(tool);
        // An exception that leaves a thread function ends the program, so no figures are printed
        // from a run with failed calls.
        if (!r.contains("result")) throw std::runtime_error("call failed: " + r.dump());
        if (i >= 10) each[s].push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
      }
    });
  }
  // Destroying a jthread joins it, so every latency is in place before the vectors are merged.
  threads.clear();
  std::vector<double> all;
  for (auto& e : each) all.insert(all.end(), e.begin(), e.end());
  return percentiles(all);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: mcp_hop_bench SOURCE_DIR [calls-per-session]\n";
    return 2;
  }
  std::string interop = std::string(argv[1]) + "/testing/interop";
  int calls = argc > 2 ? std::stoi(argv[2]) : 200;
  platform::LinuxProcessRunner runner;

  // The SDK upstream, JSON replies.
  auto up = runner.startPiped(Context(), {.argv = {"node", interop + "/mcp_echo_server.mjs", "http", "0", "json"}});
  if (!up) return std::cerr << up.error().message() << "\n", 1;
  std::string line;
  // A read may return only part of the line, so chunks are gathered until a newline arrives.
  while (line.find('\n') == std::string::npos) {
    auto chunk = (*up)->read(Context().withTimeout(20s), 256);
    if (!chunk || chunk->empty()) return std::cerr << "upstream did not start\n", 1;
    line += *chunk;
  }
  // The first 10 characters are the text before the port; what follows, up to the newline, goes
  // into the URL.
  std::string upstreamUrl = "http://127.0.0.1:" + line.substr(10, line.find('\n') - 10) + "/mcp";

  {
    test::LiveGateway g;
    g.cfg.clock = nullptr;
    g.cfg.usageReporter = nullptr;
    g.cfg.servers = {test::httpSpec("echo", upstreamUrl)};
    g.start();
    std::cout << "tools/call round trip (ms)        p50      p99\n";
    for (int sessions : {1, 16}) {
      auto direct = roundTrips(upstreamUrl, "", "echo", sessions, calls);
      // The gateway offers the upstream's echo tool as echo__echo, so the two runs name it
      // differently.
      auto hop = roundTrips(g.url(), "owner", "echo__echo", sessions, calls);
      std::printf("  %2d sessions  direct          %7.2f  %7.2f\n", sessions, direct.p50, direct.p99);
      // The added figures are differences between two percentiles, not percentiles of per-call
      // differences.
      std::printf("  %2d sessions  through gateway %7.2f  %7.2f   added p50 %.2f, p99 %.2f\n", sessions, hop.p50, hop.p99,
                  hop.p50 - direct.p50, hop.p99 - direct.p99);
    }
  }

  {
    // Ten upstreams that take 50 ms over every answer.
    std::vector<std::unique_ptr<testing::FakeHttpServer>> slow;
    // Declared after the upstreams, so it is destroyed before them.
    test::LiveGateway g;
    g.cfg.clock = nullptr;
    for (int i = 0; i < 10; ++i) {
      slow.push_back(std::make_unique<testing::FakeHttpServer>());
      slow.back()->on("POST", "/mcp", [](net::Request& req, net::ResponseWriter& w) {
        // The delay falls on every request, the initialize handshake included, not just on
        // tools/list.
        std::this_thread::sleep_for(50ms);
        w.headers().set("Content-Type", "application/json");
        auto body = net::readAll(*req.body);
        json m = json::parse(body ? *body : "{}", nullptr, false);
        json out = {{"jsonrpc", "2.0"}, {"id", m.value("id", json())}};
        out["result"] = m.value("method", "") == "tools/list" ? json{{"tools", {{{"name", "t"}}}}} : json::object();
        // A message without an id is a notification, which gets a bare 202 and no JSON-RPC reply.
        if (!m.contains("id")) return w.writeHeader(202);
        (void)w.write(out.dump());
      });
      g.cfg.servers.push_back(test::httpSpec("s" + std::to_string(i), slow.back()->url() + "/mcp"));
    }
    g.start();
    net::ClientOptions o;
    o.tlsMode = net::TlsMode::InsecureSkipVerify;
    net::Client client(o);
    RpcClient c{client, g.url(), "owner", {}};
    c.open();
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
      auto t0 = Steady::now();
      auto r = c.post({{"jsonrpc", "2.0"}, {"id", 100 + i}, {"method", "tools/list"}});
      // Each upstream lists one tool, so a full answer has 10; a shorter one would time an
      // incomplete fan-out. An error reply ends here too, since its missing keys read as null,
      // whose size is 0.
      if (r["result"]["tools"].size() != 10) return std::cerr << "short list: " << r.dump() << "\n", 1;
      ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    }
    auto f = percentiles(ms);
    std::printf("tools/list over 10 upstreams of 50 ms each: p50 %.1f ms, p99 %.1f ms (sequential would be 500)\n",
                f.p50, f.p99);
  }

  {
    test::FakeMcpHttp one;
    test::LiveGateway g;
    g.cfg.clock = nullptr;
    g.cfg.servers = {test::httpSpec("one", one.url())};
    g.start();
    net::ClientOptions o;
    o.tlsMode = net::TlsMode::InsecureSkipVerify;
    net::Client client(o);
    constexpr int kSessions = 10000;
    // Each RpcClient is gone at once, but it sends nothing to end its session, so the gateway is
    // left with an idle one.
    for (int i = 0; i < 2000; ++i) RpcClient{client, g.url(), "owner", {}}.open();  // warm up the allocator
    // This is the memory of the whole process, taken after the warm-up so that one-time growth
    // stays out of the difference.
    long before = rssKiB();
    for (int i = 0; i < kSessions; ++i) RpcClient{client, g.url(), "owner", {}}.open();
    long after = rssKiB();
    std::printf("idle sessions (one HTTP upstream each): %ld KiB for %d, %.2f KiB per session\n", after - before,
                kSessions, double(after - before) / kSessions);
  }
  (void)(*up)->kill();
  return 0;
}
