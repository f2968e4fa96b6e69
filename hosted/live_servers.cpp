/*
 * Keeps a mutex-guarded map from server name to live entry and hands out move-only listings that
 * take their entry down again. Publishing replaces an entry of the same name and stamps it with a
 * fresh serial, which the listing remembers; removal needs name and serial to match, so an older
 * listing leaves its successor alone. A listing points back at its registry, so the registry must
 * outlive it.
 */
#include "hosted/live_servers.hpp"

#include <utility>

namespace cv::hosted {

LiveServers::Listing::Listing(LiveServers* owner, std::string name, unsigned long long serial)
    : owner_(owner), name_(std::move(name)), serial_(serial) {}

LiveServers::Listing::Listing(Listing&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), name_(std::move(other.name_)), serial_(other.serial_) {}

LiveServers::Listing& LiveServers::Listing::operator=(Listing&& other) noexcept {
  // Without this check a self-move would release the listing and take its own entry down.
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    name_ = std::move(other.name_);
    serial_ = other.serial_;
  }
  return *this;
}

LiveServers::Listing::~Listing() { release(); }

void LiveServers::Listing::release() {
  // Clearing owner_ before the call makes a second release, or one on a moved-from listing, do
  // nothing.
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->remove(name_, serial_);
}

LiveServers::Listing LiveServers::publish(std::string_view name, LiveServer server) {
  std::lock_guard lock(mu_);
  const auto serial = nextSerial_++;
  entries_.insert_or_assign(std::string(name), Entry{std::move(server), serial});
  return Listing(this, std::string(name), serial);
}

std::optional<LiveServer> LiveServers::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  // The copy is made under the lock, so it stays usable after the entry is replaced or removed.
  return it->second.server;
}

void LiveServers::remove(const std::string& name, unsigned long long serial) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it != entries_.end() && it->second.serial == serial) entries_.erase(it);
}

}  // namespace cv::hosted
