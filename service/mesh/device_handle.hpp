#pragma once
// The mesh's WireGuard device as everything that hangs off the engine holds it. The
// watchdog replaces the device when it breaks; holders keep the one handle, never a pointer
// to the current device, and a call while no device is up fails with errNoDevice instead of
// reaching a closed one. Parts that configured the old device subscribe to "replaced" and
// apply their state again to the new one.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/wireguard.hpp"

namespace cv::mesh {

// Matched with Error::is: no device is up (before start, during a rebuild, after stop).
const Error& errNoDevice();  // "mesh device not initialised"

class DeviceHandle;

// Re-applies one part's state after the device was replaced; runs on the engine's sync loop.
using DeviceReplacedHook = std::function<Status(const Context& ctx, DeviceHandle& device)>;

// Ends a subscription when destroyed or reset. Ending it waits for its hook if that hook is
// running on another thread, so the subscriber may go away right after.
class DeviceSubscription {
 public:
  DeviceSubscription() = default;
  DeviceSubscription(DeviceSubscription&& o) noexcept;
  DeviceSubscription& operator=(DeviceSubscription&& o) noexcept;
  DeviceSubscription(const DeviceSubscription&) = delete;
  DeviceSubscription& operator=(const DeviceSubscription&) = delete;
  ~DeviceSubscription() { reset(); }
  void reset();
  bool active() const { return id_ != 0; }

 private:
  friend class DeviceHandle;
  struct Hub;
  DeviceSubscription(std::weak_ptr<Hub> hub, unsigned long id) : hub_(std::move(hub)), id_(id) {}
  std::weak_ptr<Hub> hub_;
  unsigned long id_ = 0;
};

class DeviceHandle {
 public:
  explicit DeviceHandle(std::string interfaceName);
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;

  const std::string& interfaceName() const { return interfaceName_; }
  bool hasDevice() const;
  // Through the current device; errNoDevice while there is none. A get's text holds the
  // private key: never log it.
  Status ipcSet(const Context& ctx, std::string_view text);
  Result<std::string> ipcGet(const Context& ctx);

  // `name` tags the hook's log lines ("[mesh] on device replaced: <name>: ...").
  [[nodiscard]] DeviceSubscription onReplaced(std::string name, DeviceReplacedHook hook);

  // The owner's side (the adapter and the watchdog).
  void install(std::shared_ptr<platform::WireGuardDevice> device);
  // Takes the device away; calls fail with errNoDevice from now on. The caller closes it.
  std::shared_ptr<platform::WireGuardDevice> release();
  // Runs every subscribed hook once, oldest first. A hook that fails or throws is logged
  // and the others still run. Returns how many succeeded.
  int notifyReplaced(const Context& ctx);

 private:
  std::shared_ptr<platform::WireGuardDevice> current() const;

  const std::string interfaceName_;
  std::shared_ptr<DeviceSubscription::Hub> hub_;
};

}  // namespace cv::mesh
