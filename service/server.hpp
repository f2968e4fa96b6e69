#pragma once
// MeshServer: serves the local control channel and owns the one running mesh. Each
// connection carries any number of one-line JSON requests, answered in order.
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/task.hpp"
#include "platform/local_channel.hpp"
#include "service/control_domain.hpp"
#include "service/control_protocol.hpp"
#include "service/mesh/exit_client_api.hpp"
#include "service/join_state.hpp"
#include "service/mesh/mesh_api.hpp"

namespace cv::service {

// Login accounts (and root) may use the channel; system accounts may not, just as the
// Windows pipe admits Administrators and interactive users only.
inline constexpr int kFirstLoginUid = 1000;
inline constexpr int kLastLoginUid = 60000;
bool isInteractiveUser(const platform::PeerCredentials& peer);
bool isRootUser(const platform::PeerCredentials& peer);

inline constexpr size_t kMaxControlConnections = 64;
inline constexpr Duration kControlIdleTimeout = std::chrono::minutes(5);

struct MeshServerConfig {
  std::string address;
  MeshStarter& meshStarter;
  ExitClient& exitClient;
  const JoinStateStore& joinState;
  std::function<bool(const platform::PeerCredentials&)> allowPeer = isInteractiveUser;
  // Who may join a control server of their choosing; every other caller may only join
  // `machineControlUrl`, so that no user can point the privileged service elsewhere.
  std::function<bool(const platform::PeerCredentials&)> mayChooseControlServer = isRootUser;
  std::string machineControlUrl = defaultControlUrl();
  // Pause after a failed accept, so that a lasting failure does not spin.
  Duration acceptRetryDelay = std::chrono::milliseconds(50);
  // Any local user can connect: open connections are capped (at the cap a new one ends the
  // oldest) and a connection that sends no request for `idleTimeout` is closed, so that
  // idle connections can neither use up the service's descriptors nor keep out a real caller.
  size_t maxConnections = kMaxControlConnections;
  Duration idleTimeout = kControlIdleTimeout;
};

class MeshServer {
 public:
  explicit MeshServer(MeshServerConfig config);
  ~MeshServer();
  MeshServer(const MeshServer&) = delete;
  MeshServer& operator=(const MeshServer&) = delete;

  // Listens and starts the accept loop; fails with "listen <address>: <cause>".
  Status start();
  // Stops accepting, ends open connections and waits for their tasks. The mesh is left as
  // it is: the process is about to end.
  void stop();
  const std::string& address() const { return config_.address; }

  // One request line (without its line end) to one reply line (without its line end).
  std::string handleRequest(std::string_view line, const platform::PeerCredentials& peer = {});

  // The running mesh's IP, starting a mesh from `request` when none runs. While a mesh
  // runs, a request for another control server or token fails (leave first).
  Result<std::string> ensureMesh(const JoinRequest& request);
  int meshListenPort();
  // Rejoins when the persisted state says so; the error is only for the log.
  Status tryAutoJoin();

 private:
  struct Connection {
    std::shared_ptr<std::atomic<bool>> finished;
    Task task;
    bool evicted = false;  // cancelled to make room for a newer connection
  };

  void acceptLoop(const Context& ctx);
  void serve(platform::LocalConnection& conn, const Context& ctx);
  void reapFinishedConnections();
  // At the connection cap, cancels the oldest connections that still run. connsMu_ held.
  void makeRoomLocked();
  std::shared_ptr<Mesh> currentMesh();

  ServerMsg dispatch(const ClientMsg& msg, const platform::PeerCredentials& peer);
  ServerMsg join(const ClientMsg& msg, const platform::PeerCredentials& peer);
  ServerMsg leave();
  ServerMsg status();
  ServerMsg ping();
  ServerMsg syncNow();
  ServerMsg setGateway(const ClientMsg& msg);
  ServerMsg clearGateway();

  MeshServerConfig config_;
  Context lifetime_;  // ends at stop(): connections, a mesh start in progress, the mesh's tasks

  std::mutex mu_;  // guards mesh_; held for a whole mesh start
  std::shared_ptr<Mesh> mesh_;
  JoinRequest meshRequest_;  // the join that started mesh_

  std::unique_ptr<platform::LocalListener> listener_;
  Task acceptTask_;
  std::mutex connsMu_;  // guards conns_ (bookkeeping of connection tasks only)
  std::list<Connection> conns_;
};

}  // namespace cv::service
