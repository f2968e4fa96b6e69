/*
 * Runs one service process per device namespace and questions it from outside. A device comes
 * first, then startLab, whose certificate path and STUN host are kept in members that start copies
 * into each service's environment, then join, which needs the running lab's token and URL. After
 * that a service is read in two ways: JSON commands over its control socket, and wg run inside its
 * namespaces, which are found through the pid of its process. stopAll ends the processes and is
 * also what the destructor runs.
 */
#include "lab/netns_services.hpp"

#include <thread>

#include "base/files.hpp"
#include "base/text.hpp"
#include "lab/service_control.hpp"
#include "net/tls_cert.hpp"

namespace cv::lab {

using namespace std::chrono_literals;

namespace {
constexpr Duration kCommandTimeout = 20s;
constexpr Duration kSocketWait = 10s;
constexpr Duration kStopGrace = 15s;
}  // namespace

NetnsServices::NetnsServices(NetnsLab& topology, platform::ProcessRunner& runner, ServiceBinaries binaries,
                             std::string stateDir)
    : topology_(topology), runner_(runner), binaries_(std::move(binaries)), stateDir_(std::move(stateDir)) {}

// Stopping goes through topology_ and runner_, both held by reference, so the two must outlive
// this object.
NetnsServices::~NetnsServices() { stopAll(); }

Result<NetnsService*> NetnsServices::add() {
  auto net = topology_.addDevice();
  if (!net) return fail(net.error());
  return adopt(*net);
}

// The letter comes from how many services exist already: the first is "device-a", the second
// "device-b". The list holds pointers, so the NetnsService* returned here stays valid while more
// are added.
Result<NetnsService*> NetnsServices::adopt(NetnsDevice net) {
  auto s = std::make_unique<NetnsService>();
  s->net = std::move(net);
  s->deviceId = "device-" + std::string(1, char('a' + services_.size()));
  s->dir = stateDir_ + "/" + s->deviceId;
  s->socketPath = s->dir + "/corvane-svc.sock";
  // Done before the service joins the list, so a failure here leaves services_ as it was and the
  // next call gets the same letter.
  if (auto st = ensureDir(s->programData(), 0700); !st) return fail(st.error());
  services_.push_back(std::move(s));
  return services_.back().get();
}

Status NetnsServices::startLab(bool webSocket, bool stun) {
  if (services_.empty()) return fail("the lab listens on the first device's link: add a device first");
  const std::string host = services_.front()->net.relaySide;
  // The certificate is made out to the address the lab listens on, because services check it
  // against the host in the control URL.
  auto cert = net::loadOrGenerateCert(stateDir_ + "/lab", host);
  if (!cert) return failWrap("lab certificate", cert.error());
  certFile_ = stateDir_ + "/lab/.tls/cert.pem";
  // The path is spelled out here and not returned by the call above, so this check catches the two
  // drifting apart before a service is started with a missing SSL_CERT_FILE.
  if (!fileExists(certFile_)) return fail("lab certificate: no " + certFile_);
  LabOptions opts;
  opts.host = host;
  opts.port = 443;
  opts.tls = cert->identity;
  opts.relay.publicHost = host;
  opts.relay.echo = true;
  // On the device's side of the router: an echo bound to every address would answer from
  // the address facing the device, which a probe of the relay's host does not take as the
  // answer.
  opts.relay.echoHost = host;
  opts.relay.webSocket = webSocket;
  if (stun) {
    opts.relay.stun = true;
    opts.relay.stunHost = host;
    stunHost_ = host;
  }
  return topology_.startLab(std::move(opts));
}

// Lab settings reach a service only here. One started before startLab gets no SSL_CERT_FILE or
// CORVANE_STUN_HOST and does not pick them up later.
Status NetnsServices::start(NetnsService& s, Env env) {
  env.insert(env.end(), {{"ProgramData", s.programData()},
                         {"LOCALAPPDATA", s.dir + "/LocalAppData"},
                         {"CORVANE_CONTROL_SOCKET", s.socketPath}});
  if (!certFile_.empty()) env.emplace_back("SSL_CERT_FILE", certFile_);
  if (!stunHost_.empty()) env.emplace_back("CORVANE_STUN_HOST", stunHost_);
  // wgShow and wgColumn later enter the namespaces of this child by its pid, so the pid must
  // belong to a process living in them, not to a parent outside.
  auto child = runner_.start(platform::ProcessSpec{.argv = {binaries_.netnsRun, s.net.ns, binaries_.service, "run"},
                                                   .env = std::move(env),
                                                   .outputFile = s.logPath()});
  if (!child) return failWrap(s.deviceId + ": start the service", child.error());
  s.process = std::move(*child);
  auto deadline = std::chrono::steady_clock::now() + kSocketWait;
  while (!fileExists(s.socketPath) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(25ms);
  // The loop ends on either condition, so the file is tested once more. On failure s.process stays
  // set, and stopAll still ends the service.
  if (!fileExists(s.socketPath)) return fail(s.deviceId + " did not open its control socket");
  return ok();
}

// Call after startLab: topology_.lab() dereferences a lab that exists only from then on. A reply
// without "ok" counts as a refusal, and the whole reply goes into the error.
Status NetnsServices::join(NetnsService& s, const std::string& publicIp) {
  Json joined = command(s, {{"cmd", "join"},
                            {"token", topology_.lab().token()},
                            {"device_id", s.deviceId},
                            {"public_ip", publicIp},
                            {"control_url", topology_.lab().url()}});
  if (joined.value("ok", false) != true) return fail(s.deviceId + " join: " + joined.dump());
  s.meshIp = joined.value("mesh_ip", "");
  if (s.meshIp.empty()) return fail(s.deviceId + " join gave no mesh_ip: " + joined.dump());
  return ok();
}

Json NetnsServices::command(const NetnsService& s, const Json& request) {
  return controlCommand(s.socketPath, request, kCommandTimeout);
}

// `done` is tested before each round, so a condition that already holds sends nothing, and once
// more after the deadline to catch the effect of the last round. The deadline is not checked
// during a round, so a slow command can carry the call past `timeout` by up to kCommandTimeout
// plus the sleep.
bool NetnsServices::syncUntil(const NetnsService& s, Duration timeout, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    (void)command(s, {{"cmd", "sync-now"}});  // a failed round shows in `done` and the log
    std::this_thread::sleep_for(1s);
  }
  return done();
}

// The args follow the interface name: {"public-key"} runs "wg show CorVane public-key", and no
// args print the full view.
std::string NetnsServices::wgShow(const NetnsService& s, std::vector<std::string> args) {
  if (!s.process) return "(not running)";
  // wireguard-go's socket lives in the service's own mount namespace.
  std::vector<std::string> argv = {"nsenter", "-t", std::to_string(s.process->pid()), "-m", "-n",
                                   "wg",      "show", kMeshInterface};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = topology_.run(argv);
  return r ? r->output : r.error().message();
}

Result<std::string> NetnsServices::wgColumn(const NetnsService& s, const std::string& what,
                                            const std::string& publicKey) {
  if (!s.process) return fail("not running");
  auto r = topology_.run({"nsenter", "-t", std::to_string(s.process->pid()), "-m", "-n", "wg", "show", kMeshInterface,
                          what});
  if (!r) return fail(r.error());
  for (auto& line : split(r->output, '\n')) {
    auto tab = line.find('\t');
    if (tab != std::string::npos && line.substr(0, tab) == publicKey) return std::string(trimSpace(line.substr(tab + 1)));
  }
  return std::string();
}

// An unknown peer and one without an endpoint both read as "". A failed query returns its error
// text, so a comparison with an expected address fails and shows why.
std::string NetnsServices::peerEndpoint(const NetnsService& s, const std::string& publicKey) {
  auto v = wgColumn(s, "endpoints", publicKey);
  return v ? (*v == "(none)" ? "" : *v) : v.error().message();
}

std::string NetnsServices::peerAllowedIps(const NetnsService& s, const std::string& publicKey) {
  auto v = wgColumn(s, "allowed-ips", publicKey);
  return v ? (*v == "(none)" ? "" : *v) : v.error().message();
}

std::string NetnsServices::publicKey(const NetnsService& s) {
  return std::string(trimSpace(wgShow(s, {"public-key"})));
}

// Content that does not parse comes back as a JSON string holding the raw text, which keeps it
// apart from null and visible in a test's message.
Json NetnsServices::savedRelayPort(const NetnsService& s) {
  auto text = readFile(s.programData() + "/Corvane/relay_port.json");
  if (!text) return nullptr;
  auto j = parseJson(*text);
  return j ? *j : Json("not JSON: " + *text);
}

// Call before stopAll: once a process is gone its wg section reads only "(not running)". A log
// that cannot be read puts its error in the text and the report goes on.
std::string NetnsServices::report() {
  std::string out;
  for (auto& s : services_) {
    auto log = readFile(s->logPath());
    out += "---- " + s->deviceId + " (" + s->net.ns + ") service log ----\n" + (log ? *log : log.error().message()) +
           "\n---- " + s->deviceId + " wg show ----\n" + wgShow(*s) + "\n";
  }
  return out + "---- relay wg show dump ----\n" + topology_.relayDump() + "\n";
}

// Services without a process are skipped, so a second call, such as the destructor's after an
// explicit one, has nothing to do. SIGTERM comes first to let the service shut down by itself;
// SIGKILL follows only when kStopGrace runs out.
void NetnsServices::stopAll() {
  for (auto& s : services_) {
    if (!s->process) continue;
    (void)topology_.run({"kill", "-TERM", std::to_string(s->process->pid())});
    if (!s->process->wait(Context::background().withTimeout(kStopGrace))) {
      (void)s->process->kill();
      (void)s->process->wait(Context::background().withTimeout(5s));
    }
    s->process.reset();
    // Whatever is left in the namespace was started by the service: end it by pid.
    for (const char* comm : {"wireguard-go", "corvane-service"})
      for (int pid : namespacePids(runner_, s->net.ns, comm)) (void)topology_.run({"kill", "-KILL", std::to_string(pid)});
  }
}

}  // namespace cv::lab
