/*
 * Builds a small routed network from Linux network namespaces joined by veth pairs, and runs the
 * lab server with its relay in the middle of it. The namespace the process sits in is the router:
 * each device hangs off it on its own /24, and an "internet" host or a LAN behind a device can be
 * added. enterRelayNamespace has to come before the calls that add links, since those links,
 * routes and forwarding are made in the current namespace. The destructor takes down whatever was
 * recorded, including after a setup that failed halfway.
 */
#include "lab/netns_lab.hpp"

#include <filesystem>

#include "base/files.hpp"
#include "base/integer_text.hpp"
#include "base/text.hpp"
#include "platform/linux/namespaces_linux.hpp"

namespace cv::lab {

using namespace std::chrono_literals;

namespace {
// Limits each single command, not a whole sequence of steps.
constexpr Duration kStepTimeout = 20s;
}

// Returns the first unmet need, or an empty string when the lab can run.
std::string netnsSkipReason(platform::ProcessRunner& runner) {
  if (geteuid() != 0) return "needs root (network namespaces, TUN interfaces)";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  // Each tool is tried by running it, so one that is installed but exits with an error counts as
  // missing too.
  for (std::vector<std::string> probe : {std::vector<std::string>{"wireguard-go", "--version"}, {"nft", "--version"},
                                         {"ping", "-V"}, {"wg", "--version"}, {"ip", "netns", "list"}}) {
    auto r = runner.run(Context::background().withTimeout(10s), platform::ProcessSpec{.argv = probe});
    if (!r || !r->success()) return "needs " + probe[0];
  }
  return {};
}

// Asks ip for the namespace's pids, then keeps those whose /proc comm equals the given name. The
// kernel cuts comm to 15 characters, so a longer name never matches. A failed listing also gives
// an empty result, and a process that exits before its comm is read is skipped.
std::vector<int> namespacePids(platform::ProcessRunner& runner, const std::string& ns, const std::string& comm) {
  std::vector<int> found;
  auto pids = runner.run(Context::background().withTimeout(kStepTimeout),
                         platform::ProcessSpec{.argv = {"ip", "netns", "pids", ns}});
  if (!pids || !pids->success()) return found;
  for (auto& line : split(pids->output, '\n')) {
    auto pid = parseInt64(trimSpace(line));
    if (!pid || *pid <= 0) continue;
    auto name = readFile("/proc/" + std::to_string(*pid) + "/comm");
    if (name && trimSpace(*name) == comm) found.push_back(int(*pid));
  }
  return found;
}

// The tag keeps names of concurrent runs apart and short enough for the 15-character limit on
// interface names: pid 123456 gives "23456", so the first device's link is "v23456a".
NetnsLab::NetnsLab(platform::ProcessRunner& runner) : runner_(runner), tag_(std::to_string(getpid() % 100000)) {}

// The server stops first, while its links still exist, and the whoami is killed before its
// namespace is deleted. Deleting a namespace also removes the veth pairs that end in it. Cleanup
// runs on background contexts rather than ctx_ and ignores failures, so one failed step does not
// keep the rest from running.
NetnsLab::~NetnsLab() {
  if (lab_) lab_->stop();
  if (whoami_) {
    (void)whoami_->kill();
    (void)whoami_->wait(Context::background().withTimeout(kStepTimeout));
  }
  std::vector<std::string> all = extraNamespaces_;
  for (auto& d : devices_) all.push_back(d.ns);
  for (auto& ns : all)
    (void)runner_.run(Context::background().withTimeout(kStepTimeout), platform::ProcessSpec{.argv = {"ip", "netns", "del", ns}});
  for (auto& d : devices_) {
    std::error_code ec;
    // remove() takes a directory only when it is empty, so the file goes first.
    std::filesystem::remove("/etc/netns/" + d.ns + "/resolv.conf", ec);
    std::filesystem::remove("/etc/netns/" + d.ns, ec);
  }
  std::error_code ec;
  std::filesystem::remove("/etc/netns", ec);  // only when no one else keeps files there
}

// Turns a non-zero exit into an error carrying the command and its output, so callers have one
// result to check.
Result<platform::ProcessResult> NetnsLab::run(std::vector<std::string> argv, std::optional<std::string> stdinText) {
  auto r = runner_.run(ctx_.withTimeout(kStepTimeout), platform::ProcessSpec{.argv = argv, .stdinText = std::move(stdinText)});
  if (!r) return failWrap(platform::describeArgv(argv), r.error());
  if (!r->success()) return fail(platform::describeArgv(argv) + ": " + r->output);
  return r;
}

// Loopback starts down in a new network namespace, so it is brought up here.
Status NetnsLab::enterRelayNamespace() {
  if (auto st = platform::enterNewNetworkNamespace(); !st) return st;
  if (auto r = run({"ip", "link", "set", "lo", "up"}); !r) return fail(r.error());
  return ok();
}

Result<NetnsDevice> NetnsLab::addDevice() {
  size_t n = devices_.size();
  char letter = char('a' + n);
  std::string subnet = "10.201." + std::to_string(n + 1) + ".";
  NetnsDevice d{.ns = "cvre" + tag_ + letter, .address = subnet + "2", .relaySide = subnet + "1"};
  std::string link = "v" + tag_ + letter;
  if (auto r = run({"ip", "netns", "add", d.ns}); !r) return fail(r.error());
  // Recorded as soon as the namespace exists, so the destructor deletes it even if a later step
  // fails.
  devices_.push_back(d);
  // Name lookups in the device (`ip netns exec` and cv-netns-run bind this file) are
  // refused at once on its own loopback, instead of waiting out a name server the
  // namespaces cannot reach.
  if (auto st = ensureDir("/etc/netns/" + d.ns, 0755); !st) return failWrap("namespace /etc", st.error());
  if (auto st = writeFileAtomic("/etc/netns/" + d.ns + "/resolv.conf", "nameserver 127.0.0.1\n", 0644); !st)
    return failWrap("namespace resolv.conf", st.error());
  // The peer end is created directly inside the device's namespace, which lets every device call
  // it eth0 without a clash. The default route comes last because its gateway is reachable only
  // once eth0 has an address and is up.
  if (auto st = runSteps({
          {"ip", "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", d.ns},
          {"ip", "addr", "add", d.relaySide + "/24", "dev", link},
          {"ip", "link", "set", link, "up"},
          {"ip", "-n", d.ns, "link", "set", "lo", "up"},
          {"ip", "-n", d.ns, "addr", "add", d.address + "/24", "dev", "eth0"},
          {"ip", "-n", d.ns, "link", "set", "eth0", "up"},
          {"ip", "-n", d.ns, "route", "add", "default", "via", d.relaySide},
      });
      !st)
    return fail(st.error());
  // The relay's namespace is the router between the devices' links.
  if (!forwarding_) forwarding_ = std::make_unique<platform::LinuxPacketForwarding>(runner_);
  if (auto st = forwarding_->enableForwarding(ctx_.withTimeout(kStepTimeout), link); !st) return fail(st.error());
  return d;
}

// Stops at the first failure and undoes nothing; the steps already done are left to the
// destructor.
Status NetnsLab::runSteps(const std::vector<std::vector<std::string>>& steps) {
  for (const auto& step : steps)
    if (auto r = run(step); !r) return fail(r.error());
  return ok();
}

Status NetnsLab::addInternet() {
  const std::string ns = "cvre" + tag_ + "i", link = "v" + tag_ + "i";
  if (auto r = run({"ip", "netns", "add", ns}); !r) return fail(r.error());
  extraNamespaces_.push_back(ns);
  if (auto st = runSteps({
          {"ip", "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", ns},
          {"ip", "addr", "add", "10.209.0.1/24", "dev", link},
          {"ip", "link", "set", link, "up"},
          {"ip", "route", "add", std::string(kInternetAddress) + "/32", "via", "10.209.0.2"},
          {"ip", "-n", ns, "link", "set", "lo", "up"},
          {"ip", "-n", ns, "addr", "add", std::string(kInternetAddress) + "/32", "dev", "lo"},
          {"ip", "-n", ns, "addr", "add", "10.209.0.2/24", "dev", "eth0"},
          {"ip", "-n", ns, "link", "set", "eth0", "up"},
          {"ip", "-n", ns, "route", "add", "default", "via", "10.209.0.1"},
      });
      !st)
    return st;
  if (!forwarding_) forwarding_ = std::make_unique<platform::LinuxPacketForwarding>(runner_);
  if (auto st = forwarding_->enableForwarding(ctx_.withTimeout(kStepTimeout), link); !st) return fail(st.error());
  // `ip netns exec` becomes socat, so the pid kept is socat's; each answer is a child of it.
  auto child = runner_.start(platform::ProcessSpec{
      .argv = {"ip", "netns", "exec", ns, "socat",
               "TCP-LISTEN:" + std::to_string(kWhoamiPort) + ",bind=" + kInternetAddress + ",reuseaddr,fork",
               "SYSTEM:echo $SOCAT_PEERADDR"}});
  if (!child) return failWrap("start the whoami", child.error());
  // Kept so that the destructor can kill it; nothing here waits until socat is listening.
  whoami_ = std::move(*child);
  return ok();
}

Result<std::string> NetnsLab::addLanBehind(size_t device, const std::string& prefix) {
  if (device >= devices_.size()) return fail("no device " + std::to_string(device));
  const NetnsDevice& d = devices_[device];
  const std::string ns = d.ns + "l";
  if (auto r = run({"ip", "netns", "add", ns}); !r) return fail(r.error());
  extraNamespaces_.push_back(ns);
  if (auto st = runSteps({
          {"ip", "-n", d.ns, "link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns", ns},
          {"ip", "-n", d.ns, "addr", "add", prefix + ".1/24", "dev", "lan0"},
          {"ip", "-n", d.ns, "link", "set", "lan0", "up"},
          {"ip", "-n", ns, "link", "set", "lo", "up"},
          {"ip", "-n", ns, "addr", "add", prefix + ".10/24", "dev", "eth0"},
          {"ip", "-n", ns, "link", "set", "eth0", "up"},
      });
      !st)
    return fail(st.error());
  return ns;
}

// Overrides the caller's relay interface, redirect name and platform, and keeps the other options.
// The server gets raw pointers to the platform objects, so they are members that have to outlive
// it.
Status NetnsLab::startLab(LabOptions opts) {
  wireGuard_ = std::make_unique<platform::WireGuardGoFactory>(runner_);
  adapter_ = std::make_unique<platform::LinuxAdapterConfig>(runner_);
  if (!forwarding_) forwarding_ = std::make_unique<platform::LinuxPacketForwarding>(runner_);
  udp_ = std::make_unique<platform::LinuxUdpNetwork>();
  opts.relay.wireGuard = true;
  opts.relay.device.interfaceName = relayInterface();
  opts.relay.device.redirectName = "cvlab_e2e_" + tag_;
  opts.platform = LabPlatform{wireGuard_.get(), adapter_.get(), forwarding_.get(), udp_.get()};
  auto started = LabServer::start(std::move(opts));
  if (!started) return failWrap("start the lab", started.error());
  lab_ = std::move(*started);
  return ok();
}

// Returns the "ttl=63" part of the first answer, or the whole output if it has none. Each router
// lowers the TTL by one, so the value tells how many hops the reply crossed. It calls the runner
// directly because a failed ping means another try, not an error; only the last failure is
// reported.
Result<std::string> NetnsLab::pingTtl(const std::string& ns, const std::string& to, int tries) {
  std::string last;
  for (int i = 0; i < tries; i++) {
    auto r = runner_.run(ctx_.withTimeout(kStepTimeout),
                         platform::ProcessSpec{.argv = {"ip", "netns", "exec", ns, "ping", "-n", "-c1", "-W2", to}});
    if (r && r->success()) {
      auto at = r->output.find("ttl=");
      if (at == std::string::npos) return r->output;
      return r->output.substr(at, r->output.find(' ', at) - at);
    }
    last = r ? r->output : r.error().message();
  }
  return fail("no answer from " + to + " in " + ns + ": " + last);
}

// A failure comes back as its message in place of the dump.
std::string NetnsLab::relayDump() {
  auto r = run({"wg", "show", relayInterface(), "dump"});
  return r ? r->output : r.error().message();
}

}  // namespace cv::lab
