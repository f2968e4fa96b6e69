#pragma once
// An in-memory WireGuard device that speaks the text configuration protocol the way
// wireguard-go does: lines are applied in order, a bad line fails the set with errno=-22
// and keeps what came before it, a prefix moves to the last peer that claims it, and get
// lists peers sorted by key (not in insertion order). Tests set handshake times and
// failures, and read every text the device received.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wireguard.hpp"

namespace cv::platform {

struct FakeWgPeer {
  std::string endpoint;
  int keepalive = 0;
  int64_t lastHandshakeSec = 0;
  std::vector<std::string> allowedIps;  // masked, in the order configured
};

// Told when a device's interface appears, comes up or goes away, so that a fake interface
// table can follow the devices.
using FakeInterfaceHook = std::function<void(const std::string& name, bool exists, bool up)>;

class FakeWireGuardState {
 public:
  explicit FakeWireGuardState(std::string name, int scriptedPort) : name_(std::move(name)), scriptedPort_(scriptedPort) {}

  Status set(std::string_view text);
  Result<std::string> get();

  // Test controls.
  // Sets a peer's newest handshake; adds the peer when the device has none of that key.
  void setHandshake(const std::string& publicKeyHex, int64_t unixSec);
  void failNextSet(int n = 1);
  void failGets(bool fail);       // every get fails until cleared
  void emptyGets(bool empty);     // every get returns "" until cleared
  void failNextUp();

  // What the device holds and received.
  std::vector<std::string> texts();
  std::string privateKeyHex();
  int listenPort();
  std::map<std::string, FakeWgPeer> peers();
  bool isUp();
  bool closed();
  const std::string& name() const { return name_; }

 private:
  friend class FakeWireGuardDevice;
  friend class FakeWireGuardFactory;
  std::mutex mu_;  // guards the device state below
  std::string name_;
  int scriptedPort_;
  std::string privateKeyHex_;
  int listenPort_ = 0;
  std::map<std::string, FakeWgPeer> peers_;
  std::vector<std::string> texts_;
  int failSets_ = 0;
  bool failGets_ = false;
  bool emptyGets_ = false;
  bool failUp_ = false;
  bool up_ = false;
  bool closed_ = false;
  FakeInterfaceHook hook_;
};

class FakeWireGuardFactory final : public WireGuardFactory {
 public:
  Status ensureEngine(const Context& ctx, const std::string& controlUrl) override;
  Result<std::unique_ptr<WireGuardDevice>> createTun(const Context& ctx, const std::string& name,
                                                     int mtu) override;

  // Test controls.
  void failCreates(int n);
  void failEngine(bool fail);
  void setNextListenPort(int port);
  void setInterfaceHook(FakeInterfaceHook hook);
  // The next device created refuses its first set, or its bring-up.
  void failNextDeviceSet();
  void failNextDeviceUp();

  // Every device created so far, oldest first, and how many are not closed.
  std::vector<std::shared_ptr<FakeWireGuardState>> devices();
  std::shared_ptr<FakeWireGuardState> last();
  int liveDevices();
  int createAttempts();
  int lastMtu();

 private:
  std::mutex mu_;  // guards the factory's counters and scripted failures
  int failCreates_ = 0;
  bool failEngine_ = false;
  int nextPort_ = 51001;
  int attempts_ = 0;
  int lastMtu_ = 0;
  FakeInterfaceHook hook_;
  bool failNextSet_ = false;
  bool failNextUp_ = false;
  std::vector<std::shared_ptr<FakeWireGuardState>> devices_;
};

}  // namespace cv::platform
