/*
 * Answers the lab's HTTP routes from state held in memory and brings up the optional relay parts.
 * start() sets up the relay first, then the listener, then a thread that serves it; each request
 * enters handle(), which deals with the routes open without the bearer token, checks the token and
 * passes the rest on. Registrations, admin routes and the public setters share maps and lists
 * under mu_, and changed_ wakes waiters when something is recorded. Replies and relay calls are
 * made after mu_ is released. stop() ends the listener before the relay parts its handlers use.
 */
#include "lab/lab_server.hpp"

#include "lab/lab_http.hpp"

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "net/crypto.hpp"

namespace cv::lab {
namespace {

// A file name under /dist/: one path segment of safe characters, never "." or "..".
bool safeFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  // Slashes, backslashes and percent signs fall outside the set, so the name adds exactly one
  // segment to distDir. Dots inside a name are fine, as in "wintun_amd64.dll".
  for (char c : name) {
    bool okChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
    if (!okChar) return false;
  }
  return true;
}

}  // namespace

// networks_ is a working copy that setNetwork changes under mu_; the configured map stays as
// loaded. opts_ is declared before networks_, so it is already filled when networks_ reads it.
LabServer::LabServer(LabOptions opts) : opts_(std::move(opts)), networks_(opts_.config.networks) {
  // 24 random bytes give a token of 48 hex characters. It is not changed after this, so it is read
  // without the lock.
  token_ = opts_.config.token.empty() ? hexEncode(net::randomBytes(24)) : opts_.config.token;
}

// Runs before the listener exists, so it writes opts_ without mu_. On a failure the parts already
// started stay in their members, and the destructor of the half-started lab stops them.
Status LabServer::startRelay() {
  const LabRelayOptions& relay = opts_.relay;
  const LabPlatform& p = opts_.platform;
  if (relay.wireGuard) {
    if (!p.wireGuard || !p.adapter || !p.forwarding) return fail("relay wireguard: no platform given");
    // Tests the host with the configured port before a device is created. The endpoint handed out
    // below uses the port the device reports.
    if (!checkHostPort(platform::formatUdpAddress(relay.publicHost, relay.device.listenPort)))
      return fail("relay wireguard: invalid public host " + goQuote(relay.publicHost));
    auto wg = RelayWireGuard::start(Context::background().withTimeout(std::chrono::seconds(30)),
                                    RelayPlatform{*p.wireGuard, *p.adapter, *p.forwarding}, relay.device);
    if (!wg) return fail(wg.error());
    relayWg_ = std::move(*wg);
    // Replaces a configured relay block, so later registration replies name this relay.
    opts_.config.relayJson =
        relayBlockJson(relayWg_->publicKeyBase64(), platform::formatUdpAddress(relay.publicHost, relayWg_->listenPort()));
  }
  // The echo, the STUN responder and the bridge all dereference p.udp, so one check covers the
  // three.
  if ((relay.echo || relay.webSocket || relay.stun) && !p.udp) return fail("relay: no UDP network given");
  if (relay.echo) {
    auto echo = startUdpEcho(*p.udp, relay.echoHost, relay.echoPort);
    if (!echo) return fail(echo.error());
    echo_ = std::move(*echo);
  }
  if (relay.stun) {
    auto stun = startStunResponder(*p.udp, relay.stunHost, relay.stunPort);
    if (!stun) return fail(stun.error());
    stun_ = std::move(*stun);
  }
  if (relay.webSocket) bridge_ = std::make_unique<WireGuardBridge>(*p.udp, relay.bridge);
  return ok();
}

Result<std::unique_ptr<LabServer>> LabServer::start(LabOptions opts) {
  std::unique_ptr<LabServer> lab(new LabServer(std::move(opts)));
  // An early return destroys the lab, and stop() then closes what the relay had started. serving_
  // is not joinable yet, so the null server_ is left alone.
  if (auto st = lab->startRelay(); !st) return failWrap("lab relay", st.error());
  net::ServerOptions serverOpts;
  serverOpts.tls = lab->opts_.tls;
  serverOpts.readHeaderTimeout = std::chrono::seconds(10);
  serverOpts.idleTimeout = std::chrono::seconds(60);
  // The handler holds a raw pointer to the lab. Returning the unique_ptr moves the pointer and not
  // the object, so it stays valid.
  auto server = net::Server::listen(lab->opts_.host, lab->opts_.port, serverOpts,
                                    [self = lab.get()](net::Request& req, net::ResponseWriter& w) { self->handle(req, w); });
  if (!server) return failWrap("lab listen", server.error());
  lab->server_ = std::move(*server);
  // errServerClosed is the normal end after shutdown() and is not logged.
  lab->serving_ = std::thread([s = lab->server_.get()] {
    if (auto st = s->serve(); !st && !st.error().is(net::errServerClosed())) CV_LOG("[lab] serve: {}", st.error());
  });
  return lab;
}

// Needed even without an explicit stop(): destroying a std::thread that is still joinable ends the
// program.
LabServer::~LabServer() { stop(); }

void LabServer::stop() {
  trays_.stop();
  // After the join serving_ is no longer joinable, so a second call, such as the destructor's
  // after an explicit stop(), does not shut the server down again.
  if (serving_.joinable()) {
    (void)server_->shutdown(std::chrono::seconds(2));
    serving_.join();
  }
  if (echo_) echo_->stop();
  if (stun_) stun_->stop();
  if (relayWg_) relayWg_->stop();
}

std::string LabServer::url() const {
  return std::string(opts_.tls ? "https://" : "http://") + opts_.host + ":" + std::to_string(port());
}

// The whole header value must match, including the capital B and the single space.
bool LabServer::authorized(const net::Request& req) const {
  return req.headers.get("Authorization") == "Bearer " + token_;
}

// The order of the tests matters. The routes above the authorized() line are reached without its
// check; below it, a request with a wrong token gets 401 even for an unknown path, and 404 needs a
// valid token.
void LabServer::handle(net::Request& req, net::ResponseWriter& w) {
  if (req.path.starts_with("/dist/")) return handleDist(req, w);
  if (bridge_ && req.path == kWireGuardBridgePath) return bridge_->serve(req, w);
  if (req.path == "/auth/device" && req.method == "GET") return trays_.signIn(req, w, token_);
  if (!authorized(req)) return replyError(w, 401, "unauthorized");
  if (trays_.handle(req, w)) return;
  if (req.path == "/api/mesh/register" && req.method == "POST") return handleRegister(req, w);
  if (req.path == "/api/mesh/health" && req.method == "POST") return handleHealth(req, w);
  if (req.path == "/api/mesh/peers" && req.method == "GET") {
    std::vector<LabPeer> all;
    {
      std::lock_guard lock(mu_);
      // Lists every registered device, the caller included, at its public endpoint with no LAN
      // flag or subnets. The list is copied under the lock and written out after it.
      for (auto& d : devices_) all.push_back(LabPeer{d.name, d.wgPubKey, d.meshIp, d.endpoint, false, {}});
    }
    return reply(w, 200, peersReplyJson(all));
  }
  if (req.path.starts_with("/lab/")) return handleAdmin(req, w);
  replyError(w, 404, "not found");
}

// A malformed request gets 400 and is not recorded. From there on each outcome is recorded with
// its status before the reply is written.
void LabServer::handleRegister(net::Request& req, net::ResponseWriter& w) {
  auto text = readBody(req);
  if (!text) return replyError(w, 400, text.error().message());
  auto body = parseRegisterBody(*text);
  if (!body) return replyError(w, 400, body.error().message());

  std::unique_lock lock(mu_);
  // Call with mu_ held. A waiter may wake before the client has its answer.
  auto record = [&](int status) {
    registrations_.push_back(Registration{*body, status});
    changed_.notify_all();
  };
  // A scripted or blocked answer ends the registration here: no address is assigned and the
  // device's entry is unchanged. A device registered earlier therefore remains a peer of the
  // others while blocked.
  if (auto scripted = takeScriptedLocked(body->deviceName)) {
    record(scripted->status);
    lock.unlock();
    return reply(w, scripted->status, scripted->body);
  }
  auto ip = pool_.assign(body->wgPubKey);
  if (!ip) {
    record(503);
    lock.unlock();
    return replyError(w, 503, ip.error().message());
  }
  // The key identifies the device, so a new name updates the existing entry. The pointer is taken
  // after emplace_back, which may move the vector's elements, and holds while mu_ is held and
  // nothing else is added.
  Device* self = nullptr;
  for (auto& d : devices_)
    if (d.wgPubKey == body->wgPubKey) self = &d;
  if (!self) self = &devices_.emplace_back(Device{.wgPubKey = body->wgPubKey});
  self->name = body->deviceName;
  self->meshIp = ip->toString();
  // An unusable endpoint is stored as "" and does not fail the registration. Both endpoints are
  // overwritten each time, so leaving one out clears the earlier value.
  self->endpoint = checkHostPort(body->endpoint) ? body->endpoint : "";
  self->lanEndpoint = checkHostPort(body->lanEndpoint) ? body->lanEndpoint : "";
  auto networkOf = [&](const std::string& name) {
    auto it = networks_.find(name);
    return it == networks_.end() ? LabDeviceNetwork{} : it->second;
  };
  // A copy, because its subnets are used after the unlock, when setNetwork may replace the map
  // entry.
  const LabDeviceNetwork myNetwork = networkOf(self->name);
  const std::string& myLan = myNetwork.lan;
  std::vector<LabPeer> peers;
  for (auto& d : devices_) {
    if (&d == self) continue;
    auto net = networkOf(d.name);
    // Peers on this device's LAN are reached at their LAN endpoint, as a control server
    // that sees both behind one address would tell them.
    bool lan = !myLan.empty() && net.lan == myLan && !d.lanEndpoint.empty();
    std::string endpoint = net.hideEndpoint ? "" : lan ? d.lanEndpoint : d.endpoint;
    peers.push_back(LabPeer{d.name, d.wgPubKey, d.meshIp, endpoint, lan && !net.hideEndpoint, net.advertisedSubnets});
  }
  // Built before the unlock: it reads self, which removeDevice may erase, and the device blocks,
  // which setDeviceBlocks may change.
  std::string json = registrationReplyJson(self->meshIp, peers, opts_.config, self->name);
  record(200);
  const Ipv4 meshIp = *ip;
  lock.unlock();
  // The relay knows the device before the device hears of the relay.
  if (relayWg_) {
    // Without mu_, so a slow relay does not hold up other requests. A failure is logged and the
    // device still gets its 200.
    if (auto st = relayWg_->addPeer(req.ctx, body->wgPubKey, meshIp, myNetwork.advertisedSubnets); !st)
      CV_LOG("[lab] relay peer for {}: {}", body->deviceName, st.error());
  }
  reply(w, 200, json);
}

// The beacon is stored before the 200 goes out, so a client that has its answer will find it in
// beacons().
void LabServer::handleHealth(net::Request& req, net::ResponseWriter& w) {
  auto text = readBody(req);
  if (!text) return replyError(w, 400, text.error().message());
  auto beacon = parseBeacon(*text);
  if (!beacon) return replyError(w, 400, beacon.error().message());
  {
    std::lock_guard lock(mu_);
    beacons_.push_back(std::move(*beacon));
    changed_.notify_all();
  }
  reply(w, 200, "{}");
}

// No folder, a wrong method, a refused name and an unreadable file give the same 404.
void LabServer::handleDist(net::Request& req, net::ResponseWriter& w) {
  std::string name = req.path.substr(std::string_view("/dist/").size());
  if (opts_.distDir.empty() || req.method != "GET" || !safeFileName(name)) return replyError(w, 404, "not found");
  auto data = readFile(opts_.distDir + "/" + name);
  if (!data) return replyError(w, 404, "not found");
  w.headers().set("Content-Type", "application/octet-stream");
  w.headers().set("Content-Length", std::to_string(data->size()));
  w.writeHeader(200);
  (void)w.write(*data);
}

// The setters called here lock mu_ themselves, so this must run without it: std::mutex is not
// recursive.
void LabServer::handleAdmin(net::Request& req, net::ResponseWriter& w) {
  bool script = req.path == "/lab/next-registration", block = req.path == "/lab/block";
  if ((script || block) && req.method == "POST") {
    auto text = readBody(req);
    if (!text) return replyError(w, 400, text.error().message());
    auto parsed = parseScriptRequest(*text);
    if (!parsed) return replyError(w, 400, parsed.error().message());
    ScriptedReply answer{parsed->status, parsed->body};
    if (script) scriptNextRegistration(parsed->deviceName, std::move(answer));
    else setBlock(parsed->deviceName, std::move(answer));
    return reply(w, 200, "{}");
  }
  if (req.path == "/lab/block" && req.method == "DELETE") {
    auto name = req.query("device_name");
    if (name.empty()) return replyError(w, 400, "device_name is required");
    setBlock(name, std::nullopt);
    return reply(w, 200, "{}");
  }
  if (req.path == "/lab/device-blocks" && req.method == "PUT") {
    auto text = readBody(req);
    if (!text) return replyError(w, 400, text.error().message());
    auto parsed = parseDeviceBlocksRequest(*text);
    if (!parsed) return replyError(w, 400, parsed.error().message());
    setDeviceBlocks(parsed->deviceName, std::move(parsed->blocksJson));
    return reply(w, 200, "{}");
  }
  if (req.path == "/lab/tray-config" && req.method == "PUT") {
    auto text = readBody(req);
    if (!text) return replyError(w, 400, text.error().message());
    auto parsed = parseTrayConfigRequest(*text);
    if (!parsed) return replyError(w, 400, parsed.error().message());
    if (!trays_.setTunnels(parsed->deviceId, parsed->tunnelsJson))
      return replyError(w, 400, "device_id must name a registered tray and tunnels be a list of objects");
    return reply(w, 200, "{}");
  }
  if (req.path == "/lab/devices" && req.method == "DELETE") {
    auto name = req.query("device_name");
    if (name.empty()) return replyError(w, 400, "device_name is required");
    removeDevice(name);
    return reply(w, 200, "{}");
  }
  if (req.path == "/lab/registrations" && req.method == "GET") return reply(w, 200, registrationsJson(registrations()));
  if (req.path == "/lab/beacons" && req.method == "GET") return reply(w, 200, beaconsJson(beacons()));
  replyError(w, 404, "not found");
}

void LabServer::scriptNextRegistration(const std::string& deviceName, ScriptedReply reply) {
  std::lock_guard lock(mu_);
  scripted_[deviceName].push_back(std::move(reply));
}

// One block per device: a new one replaces the old, and lifting a block that is not there does
// nothing.
void LabServer::setBlock(const std::string& deviceName, std::optional<ScriptedReply> reply) {
  std::lock_guard lock(mu_);
  if (reply) blocks_[deviceName] = std::move(*reply);
  else blocks_.erase(deviceName);
}

void LabServer::setNetwork(const std::string& deviceName, LabDeviceNetwork network) {
  std::lock_guard lock(mu_);
  networks_[deviceName] = std::move(network);
}

void LabServer::setDeviceBlocks(const std::string& deviceName, std::string blocksJson) {
  std::lock_guard lock(mu_);
  if (blocksJson.empty()) opts_.config.deviceBlocks.erase(deviceName);
  else opts_.config.deviceBlocks[deviceName] = std::move(blocksJson);
}

// Keys are gathered under the lock and the relay is told after it, as each removal may take up to
// 5 seconds. Several keys may have registered under one name, and all of them go.
void LabServer::removeDevice(const std::string& deviceName) {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mu_);
    // std::erase_if applies the predicate once per element, so collecting keys inside it adds each
    // removed key once.
    std::erase_if(devices_, [&](const Device& d) {
      if (d.name != deviceName) return false;
      keys.push_back(d.wgPubKey);
      return true;
    });
  }
  if (!relayWg_) return;
  for (auto& key : keys) {
    if (auto st = relayWg_->removePeer(Context::background().withTimeout(std::chrono::seconds(5)), key); !st)
      CV_LOG("[lab] relay peer of {} not removed: {}", deviceName, st.error());
  }
}

// The caller holds mu_. A scripted reply is used up, while a block is copied and stays. With a 500
// scripted and a 403 block, the answers are 500, 403, 403 and so on.
std::optional<ScriptedReply> LabServer::takeScriptedLocked(const std::string& deviceName) {
  // A used-up queue stays in the map, hence the empty() test before front().
  if (auto it = scripted_.find(deviceName); it != scripted_.end() && !it->second.empty()) {
    auto reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }
  if (auto it = blocks_.find(deviceName); it != blocks_.end()) return it->second;
  return std::nullopt;
}

std::vector<Registration> LabServer::registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

std::vector<Beacon> LabServer::beacons() const {
  std::lock_guard lock(mu_);
  return beacons_;
}

// Counts from the start of the lab and includes scripted, blocked and 503 answers. The condition
// is checked before waiting, so registrations that came earlier count; false means the time ran
// out.
bool LabServer::waitForRegistrations(size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return registrations_.size() >= n; });
}

}  // namespace cv::lab
