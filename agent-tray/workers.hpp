#pragma once
// The workers the app starts and stops, seen through what the app needs of them: the
// published-service tunnels and the mesh client. The program passes factories for the
// ones it has; without a factory the app keeps the server's list but starts nothing.
#include <functional>
#include <memory>
#include <string>

#include "agent-tray/config.hpp"
#include "agent-tray/tray_states.hpp"

namespace cv::tray {

class TunnelWorker {
 public:
  virtual ~TunnelWorker() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual TunnelState state() = 0;  // read through the worker's own lock
};

using TunnelStateCallback = std::function<void(TunnelState state, const std::string& message)>;

// `cfg` is the worker's own copy (its subdomain and local address set); `useRelayProbe`
// is false for tunnels made by Connect, which always dial cfg.relayAddr.
using TunnelFactory = std::function<std::unique_ptr<TunnelWorker>(const AppConfig& cfg, bool useRelayProbe,
                                                                  TunnelStateCallback onState)>;

struct MeshCallbacks {
  std::function<void(const std::string& meshIp, int peers)> onPeerSync;
  std::function<void(const std::string& reason)> onServiceDown;
  std::function<void()> onServiceUp;
  std::function<void(MeshState state, const std::string& reason)> onMeshStateChange;
};

class MeshClient {
 public:
  virtual ~MeshClient() = default;
  virtual void start(const std::string& publicIp) = 0;
  virtual void stop() = 0;
  virtual std::string meshIp() = 0;
};

using MeshFactory = std::function<std::shared_ptr<MeshClient>(const AppConfig& cfg, MeshCallbacks callbacks)>;

}  // namespace cv::tray
