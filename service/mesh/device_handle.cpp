#include "service/mesh/device_handle.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/log.hpp"

namespace cv::mesh {

const Error& errNoDevice() {
  static const Error e = Error::sentinel("mesh device not initialised");
  return e;
}

// The device slot and the subscribers, under one mutex. Subscriptions point here weakly, so
// one that outlives the handle ends quietly.
struct DeviceSubscription::Hub {
  struct Entry {
    unsigned long id = 0;
    std::string name;
    std::shared_ptr<DeviceReplacedHook> hook;
    bool running = false;
    std::thread::id runner;
  };
  std::mutex mu;
  std::condition_variable idle;  // a hook finished
  std::shared_ptr<platform::WireGuardDevice> device;
  std::vector<Entry> entries;
  unsigned long nextId = 1;

  void remove(unsigned long id) {
    std::unique_lock lock(mu);
    auto find = [&] { return std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == id; }); };
    // A hook may end its own subscription; any other thread waits until the hook is done.
    idle.wait(lock, [&] {
      auto it = find();
      return it == entries.end() || !it->running || it->runner == std::this_thread::get_id();
    });
    if (auto it = find(); it != entries.end()) entries.erase(it);
  }
};

DeviceSubscription::DeviceSubscription(DeviceSubscription&& o) noexcept : hub_(std::move(o.hub_)), id_(o.id_) {
  o.id_ = 0;
}

DeviceSubscription& DeviceSubscription::operator=(DeviceSubscription&& o) noexcept {
  if (this != &o) {
    reset();
    hub_ = std::move(o.hub_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void DeviceSubscription::reset() {
  if (id_ == 0) return;
  if (auto hub = hub_.lock()) hub->remove(id_);
  hub_.reset();
  id_ = 0;
}

DeviceHandle::DeviceHandle(std::string interfaceName)
    : interfaceName_(std::move(interfaceName)), hub_(std::make_shared<DeviceSubscription::Hub>()) {}

std::shared_ptr<platform::WireGuardDevice> DeviceHandle::current() const {
  std::lock_guard lock(hub_->mu);
  return hub_->device;
}

bool DeviceHandle::hasDevice() const { return current() != nullptr; }

// The call runs outside the lock on the device it found: a rebuild that takes the device
// meanwhile closes it, and the call then fails like any call to a closed device.
Status DeviceHandle::ipcSet(const Context& ctx, std::string_view text) {
  auto dev = current();
  if (!dev) return fail(errNoDevice());
  return dev->ipcSet(ctx, text);
}

Result<std::string> DeviceHandle::ipcGet(const Context& ctx) {
  auto dev = current();
  if (!dev) return fail(errNoDevice());
  return dev->ipcGet(ctx);
}

DeviceSubscription DeviceHandle::onReplaced(std::string name, DeviceReplacedHook hook) {
  std::lock_guard lock(hub_->mu);
  unsigned long id = hub_->nextId++;
  hub_->entries.push_back({id, std::move(name), std::make_shared<DeviceReplacedHook>(std::move(hook)), false, {}});
  return DeviceSubscription(hub_, id);
}

void DeviceHandle::install(std::shared_ptr<platform::WireGuardDevice> device) {
  std::lock_guard lock(hub_->mu);
  hub_->device = std::move(device);
}

std::shared_ptr<platform::WireGuardDevice> DeviceHandle::release() {
  std::lock_guard lock(hub_->mu);
  return std::exchange(hub_->device, nullptr);
}

int DeviceHandle::notifyReplaced(const Context& ctx) {
  std::vector<unsigned long> ids;
  {
    std::lock_guard lock(hub_->mu);
    for (const auto& e : hub_->entries) ids.push_back(e.id);
  }
  int succeeded = 0;
  for (unsigned long id : ids) {
    std::string name;
    std::shared_ptr<DeviceReplacedHook> hook;
    {
      std::lock_guard lock(hub_->mu);
      auto it = std::find_if(hub_->entries.begin(), hub_->entries.end(), [&](const auto& e) { return e.id == id; });
      if (it == hub_->entries.end()) continue;  // ended by an earlier hook
      it->running = true;
      it->runner = std::this_thread::get_id();
      name = it->name;
      hook = it->hook;
    }
    Status st = ok();
    try {
      st = (*hook)(ctx, *this);
    } catch (const std::exception& e) {
      st = fail(std::string("threw: ") + e.what());
    } catch (...) {
      st = fail("threw a non-standard exception");
    }
    if (st) succeeded++;
    else CV_LOG("[mesh] on device replaced: {}: {}", name, st.error());
    {
      std::lock_guard lock(hub_->mu);
      for (auto& e : hub_->entries)
        if (e.id == id) e.running = false;
    }
    hub_->idle.notify_all();
  }
  return succeeded;
}

}  // namespace cv::mesh
