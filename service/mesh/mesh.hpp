#pragma once
// The running mesh: created by a join, it owns the WireGuard adapter, registers with the
// control server every 30 s (or at once when woken), hands each registration to the mesh
// parts and the feature consumers, watches and rebuilds the adapter, and reports its health.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "platform/adapter_config.hpp"
#include "platform/wireguard.hpp"
#include "service/mesh/adapter.hpp"
#include "service/mesh/device_key.hpp"
#include "service/mesh/mesh_consumers.hpp"
#include "service/mesh/mesh_parts.hpp"
#include "service/mesh/mesh_register.hpp"

namespace cv::mesh {

// Mesh status values, as the control channel and the beacon report them.
namespace status {
inline constexpr const char* kInitializing = "initializing";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kSetupFailed = "setup-failed";
inline constexpr const char* kInterfaceGone = "interface-gone";
inline constexpr const char* kControlPlaneDown = "control-plane-down";
inline constexpr const char* kAdminDisabled = "admin-disabled";
}  // namespace status

struct MeshConfig {
  std::string token;
  std::string deviceId;
  std::string publicIp;
  std::string controlUrl;
};

struct MeshTimings {
  Duration syncInterval = std::chrono::seconds(30);
  Duration beaconDelay = std::chrono::seconds(10);
  Duration beaconInterval = std::chrono::seconds(60);
  Duration permanentPause = std::chrono::minutes(30);
  Duration transientPause = std::chrono::minutes(5);
  Duration handshakeStallThreshold = std::chrono::seconds(300);
  int stallStrikeLimit = 2;
  int rebuildFailureLimit = 5;
};

#ifdef _WIN32
inline constexpr const char* kBeaconPlatform = "windows";
#else
inline constexpr const char* kBeaconPlatform = "linux";
#endif

struct MeshDeps {
  Clock* clock = &systemClock();
  platform::WireGuardFactory* wireguard = nullptr;
  platform::AdapterConfig* adapter = nullptr;
  // The control-server client for a join (makeHttpMeshControl with its URL and token).
  std::function<std::unique_ptr<MeshControl>(const MeshConfig&)> makeControl;
  std::function<MeshParts()> makeParts = idleMeshParts;
  MeshConsumers consumers = idleConsumers();
  std::string keyPath;
  AdapterSettings adapterSettings;
  MeshTimings timings;
  std::string beaconPlatform = kBeaconPlatform;
};

class MeshManager {
 public:
  // Loads the key, creates the adapter, registers, assigns the mesh IP, configures the
  // peers and dispatches the registration, then starts the sync loop and the beacon.
  // Errors carry the step's prefix ("WireGuard key: ", "wintun: ", "interface setup: ",
  // "register with control plane: ", "assign IP: "); a failed start leaves nothing behind.
  static Result<std::unique_ptr<MeshManager>> start(const Context& ctx, MeshConfig cfg, MeshDeps deps);
  ~MeshManager();
  MeshManager(const MeshManager&) = delete;
  MeshManager& operator=(const MeshManager&) = delete;

  // Ends the loops (at once, also during a pause), turns the features off and closes the
  // adapter. Safe to call more than once.
  void stop();
  // Starts a sync round now; a token already pending makes this a no-op.
  void wakeNow();

  std::pair<std::string, std::string> status();
  std::string meshIp() const { return meshIp_; }
  int listenPort();
  const std::string& publicKey() const { return key_.publicKeyBase64; }
  const std::string& interfaceName() const { return deps_.adapterSettings.interfaceName; }
  const std::string& controlUrl() const { return cfg_.controlUrl; }
  // The WireGuard device as parts hold it; the same handle across rebuilds and after stop.
  const std::shared_ptr<DeviceHandle>& device() const { return adapter_.device(); }

  // Sync rounds finished so far, and a bounded wait for a count (for tests and tools).
  int roundsCompleted();
  bool waitForRounds(int n, Duration realTimeout);

 private:
  MeshManager(MeshConfig cfg, MeshDeps deps, DeviceKey key);
  Status startUp(const Context& ctx);
  void setStatus(const std::string& value, const std::string& reason);
  RegisterRequest buildRegisterRequest();
  void dispatch(const Context& ctx, const MeshRegistration& reg);
  void applyAccessPolicyLater(const MeshRegistration& reg);
  void syncLoop(const Context& ctx);
  void syncRound(const Context& ctx);
  bool watchdog(const Context& ctx);
  void beaconLoop(const Context& ctx);
  bool waitPause(const Context& ctx, TimePoint until);
  void countPeers(const std::vector<MeshPeer>& peers);

  MeshConfig cfg_;
  MeshDeps deps_;
  Clock& clock_;
  DeviceKey key_;
  std::unique_ptr<MeshControl> control_;
  MeshParts parts_;
  MeshAdapter adapter_;
  std::string meshIp_;

  // Sync-loop state (only the loop touches these after start).
  int registerFailures_ = 0;
  int rebuildFailures_ = 0;
  int stallStrikes_ = 0;

  Context root_;
  Task loop_;
  Task beacon_;
  struct AclRun;
  std::vector<std::unique_ptr<AclRun>> aclRuns_;
  bool stopped_ = false;

  // The one mutex and what it guards: status, wake and timer flags, and the values other
  // threads read. Shared with the timer callbacks, which may outlive the manager by a moment.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::string status = status::kInitializing;
    std::string reason;
    bool stopping = false;
    bool tickPending = false;
    bool wakePending = false;
    bool beaconPending = false;
    bool pauseOver = false;
    std::shared_ptr<Timer> tickTimer, beaconTimer, pauseTimer;
    int listenPort = 0;
    int peerCount = 0;
    int rounds = 0;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
  static void wake(Shared& s);
  static void armPeriodic(const std::shared_ptr<Shared>& s, Clock& clock, Duration first, Duration period,
                          bool Shared::*flag, std::shared_ptr<Timer> Shared::*slot);
};

}  // namespace cv::mesh
