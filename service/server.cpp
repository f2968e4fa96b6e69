/*
 * Accepts local connections, turns each request line into one reply line and drives the single
 * mesh behind them. The accept task starts one task per connection; each runs serve, which passes
 * lines through handleRequest and dispatch to a command method. Two locks split the state: mu_
 * covers the mesh and the request that started it, connsMu_ the list of connection tasks.
 * Cancelling lifetime_ is what ends the tasks, so stop does that before it waits for them.
 */
#include "service/server.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "net/url.hpp"

namespace cv::service {

// With the bounds in the header, uid 999 is refused and 1000 admitted; root passes separately
// because 0 lies outside the range.
bool isInteractiveUser(const platform::PeerCredentials& peer) {
  return peer.uid == 0 || (peer.uid >= kFirstLoginUid && peer.uid <= kLastLoginUid);
}

bool isRootUser(const platform::PeerCredentials& peer) { return peer.uid == 0; }

MeshServer::MeshServer(MeshServerConfig config) : config_(std::move(config)) {}

MeshServer::~MeshServer() { stop(); }

Status MeshServer::start() {
  auto listener = platform::listenLocal(config_.address);
  if (!listener) return failWrap("listen " + config_.address, listener.error());
  listener_ = std::move(*listener);
  acceptTask_ = Task::start(lifetime_, [this](const Context& ctx) { acceptLoop(ctx); });
  return ok();
}

void MeshServer::stop() {
  // The order matters. Cancelling first lets acceptLoop see a failed accept as the end and not
  // retry; once its task has stopped, no connection can be added behind the swap below. A second
  // call, as from the destructor, finds no listener and an empty list.
  lifetime_.cancel();
  if (listener_) listener_->close();
  acceptTask_.stop();
  std::list<Connection> conns;
  {
    std::lock_guard lock(connsMu_);
    conns.swap(conns_);
  }
  conns.clear();  // each task was cancelled with lifetime_; destroying it waits for it
  listener_.reset();
}

void MeshServer::acceptLoop(const Context& ctx) {
  for (;;) {
    auto conn = listener_->accept();
    if (!conn) {
      if (ctx.done()) return;
      CV_LOG("[server] accept: {}", conn.error());
      sleepFor(ctx, config_.acceptRetryDelay);
      continue;
    }
    reapFinishedConnections();
    std::shared_ptr<platform::LocalConnection> shared = std::move(*conn);
    auto peer = shared->peer();
    if (!config_.allowPeer(peer)) {
      CV_LOG("[server] refused connection from uid {} (pid {}): not an interactive user", peer.uid, peer.pid);
      continue;
    }
    // The flag is shared because the task sets it while the list entry is read by the accept loop;
    // neither has to outlive the other.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    Task task = Task::start(lifetime_, [this, shared, finished](const Context& c) mutable {
      serve(*shared, c);
      shared.reset();  // closes the connection now, not when the task is reaped
      *finished = true;
    });
    std::lock_guard lock(connsMu_);
    // Room is made before the newcomer is listed, so it can't be chosen for eviction itself.
    makeRoomLocked();
    conns_.push_back(Connection{finished, std::move(task)});
  }
}

// The list is in order of arrival, so walking from the front evicts the oldest first. With a cap
// of 3 and 3 running, one is cancelled, open drops to 2 and the loop returns. Evicted entries stay
// listed until reaped but no longer count.
void MeshServer::makeRoomLocked() {
  size_t open = 0;
  for (const auto& c : conns_) open += (!c.evicted && !*c.finished) ? 1 : 0;
  for (auto& c : conns_) {
    if (open < config_.maxConnections) return;
    if (c.evicted || *c.finished) continue;
    c.evicted = true;
    c.task.cancel();  // its read is interrupted; the task ends and is reaped later
    --open;
  }
}

void MeshServer::reapFinishedConnections() {
  // Declared outside the locked block so that the finished tasks are destroyed after connsMu_ is
  // released.
  std::list<Connection> done;
  {
    std::lock_guard lock(connsMu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      // Taken before the splice, which moves the node into the other list and would carry the
      // iteration there with it.
      auto next = std::next(it);
      if (*it->finished) done.splice(done.end(), conns_, it);
      it = next;
    }
  }
}

void MeshServer::serve(platform::LocalConnection& conn, const Context& ctx) {
  // Cancellation alone doesn't wake a blocked read; the hook interrupts the connection so that
  // serve can return.
  CancelHook hook = ctx.onCancel([&conn] { conn.interrupt(); });
  const auto peer = conn.peer();
  RequestLines lines;
  char chunk[4096];
  auto answer = [&](std::string_view line) { return conn.writeAll(handleRequest(line, peer) + "\n").has_value(); };
  for (;;) {
    std::string line;
    RequestLines::Next got;
    // Every complete line already buffered is answered before the next read, since one read may
    // bring several requests.
    while ((got = lines.next(line)) == RequestLines::Next::Line)
      if (!answer(line)) return;
    // A line too long ends the connection without a reply.
    if (got == RequestLines::Next::TooLong || ctx.done()) return;
    // The limit starts afresh for each read, so time spent answering doesn't count. Zero turns it
    // off.
    Context idle = config_.idleTimeout > Duration::zero() ? ctx.withTimeout(config_.idleTimeout) : ctx.child();
    CancelHook idleCut = idle.onCancel([&conn] { conn.interrupt(); });
    auto n = conn.read(chunk, sizeof chunk);
    // The hook goes before idle is cancelled, or that cancel would interrupt a healthy connection.
    // For the same reason quiet is sampled first: after the cancel, idle would be done in every
    // case.
    idleCut.reset();
    bool quiet = idle.done();  // the idle limit passed (or the connection was cancelled)
    idle.cancel();
    if (!n || *n == 0) {
      // A last request without its line end is still answered.
      if (n && !quiet)
        if (auto rest = lines.last()) answer(*rest);
      return;
    }
    lines.append(std::string_view(chunk, *n));
  }
}

std::string MeshServer::handleRequest(std::string_view line, const platform::PeerCredentials& peer) {
  auto msg = parseClientMsg(line);
  if (!msg) return encodeServerMsg({.ok = false, .error = "invalid JSON"});
  return encodeServerMsg(dispatch(*msg, peer));
}

ServerMsg MeshServer::dispatch(const ClientMsg& msg, const platform::PeerCredentials& peer) {
  const std::string& cmd = msg.cmd;
  // Commands that change what the root service does are logged with who asked.
  if (cmd == "join" || cmd == "leave" || cmd == "set-gateway" || cmd == "clear-gateway")
    CV_LOG("[server] {} requested by uid {} (pid {})", cmd, peer.uid, peer.pid);
  // Command names match exactly, case included, so JOIN falls through to the unknown command
  // reply.
  if (cmd == "join") return join(msg, peer);
  if (cmd == "leave") return leave();
  if (cmd == "status") return status();
  if (cmd == "ping") return ping();
  if (cmd == "sync-now") return syncNow();
  if (cmd == "set-gateway") return setGateway(msg);
  if (cmd == "clear-gateway") return clearGateway();
  return {.ok = false, .error = "unknown command: " + cmd};
}

// Returns a shared pointer, so the caller can use the mesh after mu_ is released even if a leave
// drops it meanwhile.
std::shared_ptr<Mesh> MeshServer::currentMesh() {
  std::lock_guard lock(mu_);
  return mesh_;
}

Result<std::string> MeshServer::ensureMesh(const JoinRequest& request) {
  // Held through the whole start, so two joins at once can't start two meshes; the second finds
  // the first one's mesh. Other commands that take mu_ wait as well.
  std::lock_guard lock(mu_);
  if (mesh_) {
    // A running mesh keeps its own token and control URL; a join for others would leave
    // it running while joined.json named them for the next boot.
    if (request.token != meshRequest_.token || !sameControlServer(request.controlUrl, meshRequest_.controlUrl))
      return fail("a mesh is already running with another control server or token; send leave first");
    return mesh_->meshIp();
  }
  if (!request.controlUrl.empty()) setActiveControlDomain(controlDomain(request.controlUrl));
  auto mesh = config_.meshStarter.startMesh(lifetime_, request);
  if (!mesh) return fail(mesh.error());
  mesh_ = std::move(*mesh);
  // Stored only after a successful start; later joins are compared with it.
  meshRequest_ = request;
  return mesh_->meshIp();
}

int MeshServer::meshListenPort() {
  std::lock_guard lock(mu_);
  return mesh_ ? mesh_->listenPort() : 0;
}

ServerMsg MeshServer::join(const ClientMsg& msg, const platform::PeerCredentials& peer) {
  JoinRequest request{.token = msg.token, .deviceId = msg.deviceId, .publicIp = msg.publicIp,
                      .controlUrl = msg.controlUrl};
  // Checked before ensureMesh, so a refused join neither starts a mesh nor touches the saved
  // state.
  if (!config_.mayChooseControlServer(peer) && !sameControlServer(request.controlUrl, config_.machineControlUrl)) {
    CV_LOG("[server] join refused: uid {} named control server {}", peer.uid, goQuote(net::redactUrlText(request.controlUrl)));
    return {.ok = false,
            .error = "join refused: only root may join a control server other than " +
                     net::redactUrlText(config_.machineControlUrl)};
  }
  auto ip = ensureMesh(request);
  if (!ip) {
    CV_LOG("[server] join failed: {}", ip.error());
    return {.ok = false, .error = ip.error().message()};
  }
  CV_LOG("[server] device {} joined mesh \u2192 {}", goQuote(msg.deviceId), *ip);
  // Also reached when the mesh was already running, so a repeated join renews the saved state with
  // its own device id and time.
  config_.joinState.recordJoinSucceeded(*ip, request);
  // meshListenPort takes mu_ itself, which works because ensureMesh has released it; the mutex
  // isn't recursive.
  return {.ok = true, .meshIp = *ip, .listenPort = meshListenPort()};
}

ServerMsg MeshServer::leave() {
  {
    std::lock_guard lock(mu_);
    if (mesh_) {
      // The exit client is given the mesh, so it is disabled while that mesh still runs.
      config_.exitClient.disable(lifetime_, mesh_.get());
      mesh_->stop();
      mesh_.reset();
      CV_LOG("[server] mesh torn down on leave request");
    }
  }
  // Recorded even when no mesh ran, so that a leave also holds for the next auto-join.
  config_.joinState.recordLeaveSucceeded();
  return {.ok = true};
}

ServerMsg MeshServer::status() {
  std::lock_guard lock(mu_);
  if (!mesh_) return {.ok = true, .meshStatus = "off"};
  MeshStatus s = mesh_->status();
  return {.ok = true, .meshIp = mesh_->meshIp(), .meshRunning = true, .meshStatus = s.status,
          .meshStatusReason = s.reason};
}

ServerMsg MeshServer::ping() {
  std::lock_guard lock(mu_);
  return {.ok = true, .meshRunning = mesh_ != nullptr};
}

ServerMsg MeshServer::syncNow() {
  std::lock_guard lock(mu_);
  if (mesh_) mesh_->wakeNow();
  return {.ok = true, .meshRunning = mesh_ != nullptr};
}

ServerMsg MeshServer::setGateway(const ClientMsg& msg) {
  auto mesh = currentMesh();
  if (!mesh) return {.ok = false, .error = "mesh not running"};
  if (msg.gatewayPubKey.empty() || msg.gatewayMeshIp.empty())
    return {.ok = false, .error = "gateway_pub_key and gateway_mesh_ip required"};
  // Answers ok without reaching the exit client, since routing to our own key would make this
  // device its own gateway.
  if (msg.gatewayPubKey == mesh->publicKey()) return {.ok = true};  // never our own exit
  if (auto st = config_.exitClient.enable(lifetime_, msg.gatewayPubKey, msg.gatewayMeshIp, *mesh); !st) {
    CV_LOG("[server] set-gateway failed: {}", st.error());
    return {.ok = false, .error = st.error().message()};
  }
  return {.ok = true};
}

ServerMsg MeshServer::clearGateway() {
  auto mesh = currentMesh();
  // Runs without a mesh too; the pointer is then null.
  config_.exitClient.disable(lifetime_, mesh.get());
  return {.ok = true};
}

// Having nothing to rejoin counts as success. A failed start leaves the saved state as it was, so
// a later try can use it again.
Status MeshServer::tryAutoJoin() {
  auto request = config_.joinState.shouldAutoJoin();
  if (!request) return ok();
  CV_LOG("[server] auto-join: persisted state says we were joined as {} \u2014 re-creating mesh without waiting for tray",
         goQuote(request->deviceId));
  auto ip = ensureMesh(*request);
  if (!ip) {
    CV_LOG("[server] auto-join failed: {} (will wait for tray to explicitly join)", ip.error());
    return fail(ip.error());
  }
  CV_LOG("[server] auto-join succeeded \u2192 {}", *ip);
  config_.joinState.recordJoinSucceeded(*ip, *request);
  return ok();
}

}  // namespace cv::service
