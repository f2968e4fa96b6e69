// Throughput of the mesh's paths between two devices, measured with iperf3 (TCP) in one run
// on the namespace topology of the end-to-end tests (the lab and its relay in this
// program's namespace, each device in one of its own):
//   plain veth      device to device through the router, no WireGuard at all
//   direct          the devices' WireGuard peers reach each other straight
//   UDP relay       through the lab's relay on UDP 51820 (UDP between the devices dropped)
//   WebSocket       one device, then both, reach the relay over its WebSocket (all their
//                   UDP dropped)
// Each path runs several times, in turns with the others it is compared to; the medians and
// their ratios are printed: WebSocket / UDP relay, direct / plain veth.
// Needs root, /dev/net/tun, wireguard-go, wireguard-tools, nft and iperf3.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/integer_text.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "lab/netns_lab.hpp"
#include "lab/netns_services.hpp"
#include "platform/linux/process_linux.hpp"

namespace cv {
namespace {

using namespace std::chrono_literals;

constexpr Duration kSettleTimeout = 90s;
constexpr int kIperfPort = 5201;

struct Bench {
  platform::LinuxProcessRunner runner;
  lab::NetnsLab topology{runner};
  std::string stateDir;
  std::unique_ptr<lab::NetnsServices> services;
  int seconds = 5;
  int rounds = 3;

  Status setUp() {
    if (auto why = lab::netnsSkipReason(runner); !why.empty()) return fail(why);
    if (auto r = runner.run(Context::background().withTimeout(10s), {.argv = {"iperf3", "--version"}}); !r || !r->success())
      return fail("needs iperf3");
    if (auto st = topology.enterRelayNamespace(); !st) return st;
    services = std::make_unique<lab::NetnsServices>(topology, runner,
                                                    lab::ServiceBinaries{CV_SERVICE_BINARY, CV_NETNS_RUN_BINARY}, stateDir);
    for (int i = 0; i < 4; i++)
      if (auto added = services->add(); !added) return fail(added.error());
    return services->startLab(true);
  }

  Status nft(const std::string& ns, const std::string& rules) {
    std::vector<std::string> argv = {"nft", "-f", "-"};
    if (!ns.empty()) argv = {"ip", "netns", "exec", ns, "nft", "-f", "-"};
    auto r = topology.run(argv, rules);
    return r ? ok() : fail(r.error());
  }
  Status dropUdpBetweenDevices(bool drop) {
    if (!drop) {
      auto r = topology.run({"nft", "delete", "table", "inet", "cvbench_nodirect"});
      return r ? ok() : fail(r.error());
    }
    return nft("", "table inet cvbench_nodirect {\n chain forward {\n  type filter hook forward priority 0;\n"
                   "  meta l4proto udp drop\n }\n}\n");
  }
  Status dropAllUdpOf(const lab::NetnsService& s) {
    return nft(s.net.ns, "table inet cvbench_noudp {\n chain output {\n  type filter hook output priority 0;\n"
                         "  oifname != \"lo\" meta l4proto udp drop\n }\n}\n");
  }

  // Mbit/s of one iperf3 TCP run from `from`'s namespace to `to`.
  Result<double> iperf(const std::string& fromNs, const std::string& toNs, const std::string& to) {
    auto server = runner.start({.argv = {"ip", "netns", "exec", toNs, "iperf3", "-s", "-1", "-p", std::to_string(kIperfPort)}});
    if (!server) return fail(server.error());
    std::string last;
    for (int attempt = 0; attempt < 50; attempt++) {
      auto r = runner.run(Context::background().withTimeout(Duration(std::chrono::seconds(seconds + 30))),
                          {.argv = {"ip", "netns", "exec", fromNs, "iperf3", "-c", to, "-p", std::to_string(kIperfPort),
                                    "-t", std::to_string(seconds), "-J"}});
      // iperf3 -J reports a refused connection in its JSON, not always in its status.
      auto doc = r && r->success() ? parseJson(r->output) : Result<Json>(fail("iperf3 failed"));
      if (doc && !findKey(*doc, "error")) {
        (void)(*server)->wait(Context::background().withTimeout(10s));
        const Json* end = findKey(*doc, "end");
        const Json* received = end ? findKey(*end, "sum_received") : nullptr;
        const Json* bps = received ? findKey(*received, "bits_per_second") : nullptr;
        if (!bps || !bps->is_number()) return fail("iperf3 gave no received rate: " + r->output.substr(0, 400));
        return bps->get<double>() / 1e6;
      }
      last = r ? r->output : r.error().message();
      std::this_thread::sleep_for(100ms);  // the server may not listen yet
    }
    (void)(*server)->kill();
    (void)(*server)->wait(Context::background().withTimeout(5s));
    return fail("iperf3 to " + to + ": " + last.substr(0, 400));
  }

  Status startAndJoin(lab::NetnsService& s, bool tellAddress) {
    if (auto st = services->start(s); !st) return st;
    return services->join(s, tellAddress ? s.net.address : "");
  }

  bool direct(lab::NetnsService& self, lab::NetnsService& peer) {
    return services->peerAllowedIps(self, services->publicKey(peer)) == peer.meshIp + "/32";
  }

  Status waitUntil(lab::NetnsService& s, const std::string& what, const std::function<bool()>& done) {
    if (services->syncUntil(s, kSettleTimeout, done)) return ok();
    return fail(s.deviceId + ": " + what + " did not happen in time\n" + services->report());
  }

  // The median of `rounds` runs of each path, taken in turns so that a busy moment of the
  // machine weighs on every path alike.
  struct Path {
    std::string name;
    const lab::NetnsService* from;
    const lab::NetnsService* to;
    std::string address;
    std::vector<double> runs{};
    double median() const {
      auto v = runs;
      std::sort(v.begin(), v.end());
      return v.empty() ? 0 : v[v.size() / 2];
    }
  };
  Status measure(std::vector<Path>& paths) {
    for (int r = 0; r < rounds; r++)
      for (auto& p : paths) {
        auto mbps = iperf(p.from->net.ns, p.to->net.ns, p.address);
        if (!mbps) return failWrap(p.name, mbps.error());
        p.runs.push_back(*mbps);
      }
    for (auto& p : paths) {
      std::printf("%-36s %10.1f Mbit/s  (median of", p.name.c_str(), p.median());
      for (double v : p.runs) std::printf(" %.1f", v);
      std::printf(")\n");
    }
    std::fflush(stdout);
    return ok();
  }

  Status run() {
    auto& a = services->at(0);
    auto& b = services->at(1);
    auto& c = services->at(2);
    auto& d = services->at(3);

    // a and b know each other's endpoints, but the router drops UDP between them: the
    // probes never shake hands and the relay carries their traffic.
    if (auto st = dropUdpBetweenDevices(true); !st) return st;
    for (auto* s : {&a, &b})
      if (auto st = startAndJoin(*s, true); !st) return st;

    // c's and d's UDP is all dropped: they reach the relay over the WebSocket, while b
    // still does over UDP. c to b has one end on the WebSocket, c to d both.
    for (auto* s : {&c, &d}) {
      if (auto st = dropAllUdpOf(*s); !st) return st;
      // Saved from an earlier run that ended in TCP mode: the first registration starts the
      // tunnel without waiting out the stale limits.
      if (auto st = ensureDir(s->programData() + "/Corvane", 0700); !st) return st;
      if (auto st = writeFile(s->programData() + "/Corvane/relay_port.json", R"({"preferred_port":443,"tcp_mode":true})");
          !st)
        return st;
      if (auto st = startAndJoin(*s, false); !st) return st;
      if (auto st = waitUntil(*s, "the WebSocket tunnel",
                              [&] {
                                return services->peerEndpoint(*s, topology.lab().relayPublicKey()).starts_with("127.0.0.1:");
                              });
          !st)
        return st;
    }
    std::vector<Path> relayed = {{"UDP relay (a -> b)", &a, &b, b.meshIp},
                                 {"WebSocket relay, one end (c -> b)", &c, &b, b.meshIp},
                                 {"WebSocket relay, both ends (c -> d)", &c, &d, d.meshIp}};
    if (auto st = measure(relayed); !st) return st;

    // UDP between a and b passes again: their probes shake hands and they go direct.
    if (auto st = dropUdpBetweenDevices(false); !st) return st;
    for (auto [self, peer] : {std::pair{&a, &b}, std::pair{&b, &a}})
      if (auto st = waitUntil(*self, "the direct path", [&] { return direct(*self, *peer); }); !st) return st;
    std::vector<Path> straight = {{"direct (a -> b)", &a, &b, b.meshIp},
                                  {"plain veth through the router", &a, &b, b.net.address}};
    if (auto st = measure(straight); !st) return st;

    double udpRelay = relayed[0].median();
    std::printf("ratio WebSocket (one end) / UDP relay:   %.2f  (goal >= 0.70)\n", relayed[1].median() / udpRelay);
    std::printf("ratio WebSocket (both ends) / UDP relay: %.2f\n", relayed[2].median() / udpRelay);
    std::printf("ratio direct / plain veth:               %.2f  (the cost of wireguard-go itself)\n",
                straight[0].median() / straight[1].median());
    return ok();
  }
};

}  // namespace
}  // namespace cv

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <state folder> <seconds per run> <rounds>\n", argv[0]);
    return 2;
  }
  cv::Bench bench;
  bench.stateDir = argv[1];
  auto seconds = cv::parseInt64(argv[2]);
  if (!seconds || *seconds < 1 || *seconds > 600) {
    std::fprintf(stderr, "seconds per run: 1 to 600\n");
    return 2;
  }
  bench.seconds = int(*seconds);
  auto rounds = cv::parseInt64(argv[3]);
  if (!rounds || *rounds < 1 || *rounds > 50) {
    std::fprintf(stderr, "rounds: 1 to 50\n");
    return 2;
  }
  bench.rounds = int(*rounds);
  auto st = bench.setUp();
  if (st) st = bench.run();
  bench.services.reset();  // the services go before the namespaces
  if (!st) {
    std::fprintf(stderr, "mesh paths: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
