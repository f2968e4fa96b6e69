#include "lab/lab_server.hpp"

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "net/crypto.hpp"

namespace cv::lab {
namespace {

constexpr size_t kBodyLimit = 1 << 20;

void reply(net::ResponseWriter& w, int status, std::string_view json) {
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(status);
  (void)w.write(json);
}

void replyError(net::ResponseWriter& w, int status, std::string_view text) {
  reply(w, status, "{\"error\":" + goQuote(text) + "}");
}

Result<std::string> readBody(net::Request& req) { return net::readAll(*req.body, kBodyLimit); }

// A file name under /dist/: one path segment of safe characters, never "." or "..".
bool safeFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (char c : name) {
    bool okChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
    if (!okChar) return false;
  }
  return true;
}

}  // namespace

LabServer::LabServer(LabOptions opts) : opts_(std::move(opts)) {
  token_ = opts_.config.token.empty() ? hexEncode(net::randomBytes(24)) : opts_.config.token;
}

Result<std::unique_ptr<LabServer>> LabServer::start(LabOptions opts) {
  std::unique_ptr<LabServer> lab(new LabServer(std::move(opts)));
  net::ServerOptions serverOpts;
  serverOpts.readHeaderTimeout = std::chrono::seconds(10);
  serverOpts.idleTimeout = std::chrono::seconds(60);
  auto server = net::Server::listen(lab->opts_.host, lab->opts_.port, serverOpts,
                                    [self = lab.get()](net::Request& req, net::ResponseWriter& w) { self->handle(req, w); });
  if (!server) return failWrap("lab listen", server.error());
  lab->server_ = std::move(*server);
  lab->serving_ = std::thread([s = lab->server_.get()] {
    if (auto st = s->serve(); !st && !st.error().is(net::errServerClosed())) CV_LOG("[lab] serve: {}", st.error());
  });
  return lab;
}

LabServer::~LabServer() { stop(); }

void LabServer::stop() {
  if (!serving_.joinable()) return;
  (void)server_->shutdown(std::chrono::seconds(2));
  serving_.join();
}

std::string LabServer::url() const { return "http://" + opts_.host + ":" + std::to_string(port()); }

bool LabServer::authorized(const net::Request& req) const {
  return req.headers.get("Authorization") == "Bearer " + token_;
}

void LabServer::handle(net::Request& req, net::ResponseWriter& w) {
  if (req.path.starts_with("/dist/")) return handleDist(req, w);
  if (!authorized(req)) return replyError(w, 401, "unauthorized");
  if (req.path == "/api/mesh/register" && req.method == "POST") return handleRegister(req, w);
  if (req.path == "/api/mesh/health" && req.method == "POST") return handleHealth(req, w);
  if (req.path == "/api/mesh/peers" && req.method == "GET") {
    std::vector<LabPeer> all;
    {
      std::lock_guard lock(mu_);
      for (auto& d : devices_) all.push_back(LabPeer{d.name, d.wgPubKey, d.meshIp, d.endpoint});
    }
    return reply(w, 200, peersReplyJson(all));
  }
  if (req.path.starts_with("/lab/")) return handleAdmin(req, w);
  replyError(w, 404, "not found");
}

void LabServer::handleRegister(net::Request& req, net::ResponseWriter& w) {
  auto text = readBody(req);
  if (!text) return replyError(w, 400, text.error().message());
  auto body = parseRegisterBody(*text);
  if (!body) return replyError(w, 400, body.error().message());

  std::unique_lock lock(mu_);
  auto record = [&](int status) {
    registrations_.push_back(Registration{*body, status});
    changed_.notify_all();
  };
  if (auto scripted = std::exchange(nextRegistration_, std::nullopt)) {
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
  Device* self = nullptr;
  for (auto& d : devices_)
    if (d.wgPubKey == body->wgPubKey) self = &d;
  if (!self) self = &devices_.emplace_back(Device{.wgPubKey = body->wgPubKey});
  self->name = body->deviceName;
  self->meshIp = ip->toString();
  self->endpoint = checkHostPort(body->endpoint) ? body->endpoint : "";
  std::vector<LabPeer> peers;
  for (auto& d : devices_)
    if (&d != self) peers.push_back(LabPeer{d.name, d.wgPubKey, d.meshIp, d.endpoint});
  std::string json = registrationReplyJson(self->meshIp, peers, opts_.config, self->name);
  record(200);
  lock.unlock();
  reply(w, 200, json);
}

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

void LabServer::handleAdmin(net::Request& req, net::ResponseWriter& w) {
  if (req.path == "/lab/next-registration" && req.method == "POST") {
    auto text = readBody(req);
    if (!text) return replyError(w, 400, text.error().message());
    auto script = parseScriptRequest(*text);
    if (!script) return replyError(w, 400, script.error().message());
    scriptNextRegistration(ScriptedReply{script->status, script->body});
    return reply(w, 200, "{}");
  }
  if (req.path == "/lab/registrations" && req.method == "GET") return reply(w, 200, registrationsJson(registrations()));
  if (req.path == "/lab/beacons" && req.method == "GET") return reply(w, 200, beaconsJson(beacons()));
  replyError(w, 404, "not found");
}

void LabServer::scriptNextRegistration(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  nextRegistration_ = std::move(reply);
}

std::vector<Registration> LabServer::registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

std::vector<Beacon> LabServer::beacons() const {
  std::lock_guard lock(mu_);
  return beacons_;
}

bool LabServer::waitForRegistrations(size_t n, Duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return registrations_.size() >= n; });
}

}  // namespace cv::lab
