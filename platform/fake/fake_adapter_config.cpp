/*
 * Plays the system's network settings from memory: an interface table, prefix routes by interface
 * name, and host routes by address. The configuration calls write their line to the log before
 * they can fail, so a test sees refused attempts too. Scripted add failures are used up by one
 * call, while the sweep result and the hiding of addresses stay until changed. All state sits
 * behind one mutex, which each public method takes for its whole run.
 */
#include "platform/fake/fake_adapter_config.hpp"

#include <algorithm>
#include <utility>

namespace cv::platform {

Status FakeAdapterConfig::addAddress(const Context&, const std::string& iface, Ipv4 ip, int bits) {
  std::lock_guard lock(mu_);
  calls_.push_back("add " + iface + " " + ip.toString() + "/" + std::to_string(bits));
  // Used up before the interface is looked up, so the failure is reported even when the interface
  // is not in the table.
  if (failAdd_) {
    auto out = *failAdd_;
    failAdd_.reset();
    return fail("exit status 2: " + out);
  }
  // Checked ahead of the table, so a hidden add succeeds for an unknown interface as well.
  if (hide_) return ok();
  for (auto& i : table_)
    if (i.name == iface) {
      // Only the address is kept, without its prefix length, and adding it twice lists it twice.
      i.ipv4.push_back(ip.toString());
      return ok();
    }
  return fail("exit status 1: Cannot find device \"" + iface + "\"");
}

void FakeAdapterConfig::deleteAddress(const Context&, const std::string& iface, Ipv4 ip, int bits) {
  std::lock_guard lock(mu_);
  calls_.push_back("del " + iface + " " + ip.toString() + "/" + std::to_string(bits));
  // Removes every copy of the address. An unknown interface or address changes nothing, and the
  // call is still logged.
  for (auto& i : table_)
    if (i.name == iface) std::erase(i.ipv4, ip.toString());
}

void FakeAdapterConfig::allowEchoRequests(const Context&, const std::string& iface, Ipv4 ip) {
  std::lock_guard lock(mu_);
  calls_.push_back("echo " + iface + " " + ip.toString());
}

Result<std::string> FakeAdapterConfig::sweepStaleAdapters(const Context&, const std::string& prefix) {
  std::lock_guard lock(mu_);
  calls_.push_back("sweep " + prefix);
  return sweep_;
}

namespace {
bool samePrefix(const Cidr& a, const Cidr& b) { return a.bits == b.bits && a.network() == b.network(); }
}  // namespace

Result<RouteAdd> FakeAdapterConfig::addRoute(const Context&, const std::string& iface, const Cidr& prefix) {
  std::lock_guard lock(mu_);
  calls_.push_back("route add " + iface + " " + prefix.toString());
  // The exchange empties the script, so one failure hits one call. addHostRoute shares it, and
  // whichever of the two runs first takes it.
  if (auto out = std::exchange(failRouteAdd_, std::nullopt)) return fail("exit status 2: " + *out);
  if (std::none_of(table_.begin(), table_.end(), [&](const InterfaceInfo& i) { return i.name == iface; }))
    return fail("exit status 1: Cannot find device \"" + iface + "\"");
  auto& list = routes_[iface];
  if (std::any_of(list.begin(), list.end(), [&](const Cidr& c) { return samePrefix(c, prefix); }))
    return RouteAdd::AlreadyExists;
  // Stored with the host bits cleared, so routes() lists the network form whatever the caller
  // passed.
  list.push_back(Cidr{prefix.network(), prefix.bits});
  return RouteAdd::Added;
}

Status FakeAdapterConfig::deleteRoute(const Context&, const std::string& iface, const Cidr& prefix) {
  std::lock_guard lock(mu_);
  calls_.push_back("route del " + iface + " " + prefix.toString());
  // An interface without routes gets an empty list here, which then ends in the same error as a
  // missing route.
  auto& list = routes_[iface];
  auto removed = std::erase_if(list, [&](const Cidr& c) { return samePrefix(c, prefix); });
  if (removed == 0) return fail("exit status 2: RTNETLINK answers: No such process");
  return ok();
}

Result<std::vector<Cidr>> FakeAdapterConfig::routes(const Context&, const std::string& iface) {
  std::lock_guard lock(mu_);
  calls_.push_back("routes " + iface);
  // Looks up without inserting; an interface that has no routes, or is unknown, gives an empty
  // list rather than an error.
  auto it = routes_.find(iface);
  return it == routes_.end() ? std::vector<Cidr>{} : it->second;
}

Result<RouteAdd> FakeAdapterConfig::addHostRoute(const Context&, Ipv4 ip, const InterfaceInfo& via) {
  std::lock_guard lock(mu_);
  calls_.push_back("hostroute add " + ip.toString() + " " + via.name);
  if (auto out = std::exchange(failRouteAdd_, std::nullopt)) return fail("exit status 2: " + *out);
  // The address alone is the key: a second add through another interface reports AlreadyExists and
  // keeps the first interface.
  if (hostRoutes_.contains(ip.toString())) return RouteAdd::AlreadyExists;
  hostRoutes_[ip.toString()] = via.name;
  return RouteAdd::Added;
}

void FakeAdapterConfig::deleteHostRoute(const Context&, Ipv4 ip) {
  std::lock_guard lock(mu_);
  calls_.push_back("delroute " + ip.toString());
  hostRoutes_.erase(ip.toString());
}

void FakeAdapterConfig::failNextRouteAdd(std::string output) {
  std::lock_guard lock(mu_);
  failRouteAdd_ = std::move(output);
}

std::vector<std::string> FakeAdapterConfig::hostRoutes() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [ip, iface] : hostRoutes_) out.push_back(ip + " " + iface);
  return out;
}

std::vector<InterfaceInfo> FakeAdapterConfig::interfaces() {
  std::lock_guard lock(mu_);
  return table_;
}

// Swaps the table only; routes already recorded stay, even for names the new table lacks.
void FakeAdapterConfig::setInterfaces(std::vector<InterfaceInfo> t) { std::lock_guard lock(mu_); table_ = std::move(t); }
void FakeAdapterConfig::putInterface(InterfaceInfo info) {
  std::lock_guard lock(mu_);
  for (auto& i : table_)
    if (i.name == info.name) {
      // The whole entry is replaced, addresses included, while routes under that name stay.
      i = std::move(info);
      return;
    }
  table_.push_back(std::move(info));
}
void FakeAdapterConfig::removeInterface(const std::string& name) {
  std::lock_guard lock(mu_);
  std::erase_if(table_, [&](const InterfaceInfo& i) { return i.name == name; });
  // Without this, a later interface of the same name would start with the old routes. Host routes
  // are kept, as they are in followDevice.
  routes_.erase(name);
}
// Safe to repeat with the same arguments: an interface already listed keeps its addresses and
// index, and only its up state is set.
void FakeAdapterConfig::followDevice(const std::string& name, bool exists, bool up) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(table_.begin(), table_.end(), [&](const InterfaceInfo& i) { return i.name == name; });
  if (!exists) {
    if (it != table_.end()) table_.erase(it);
    routes_.erase(name);
    return;
  }
  if (it == table_.end()) {
    InterfaceInfo info;
    info.name = name;
    // Taken from the table size before the insert: an empty table gives 10, one with two entries
    // gives 12.
    info.index = int(table_.size()) + 10;
    table_.push_back(std::move(info));
    // push_back may move the table's storage, so the iterator is taken anew before it is used
    // below.
    it = table_.end() - 1;
  }
  it->up = up;
}
void FakeAdapterConfig::failNextAdd(std::string out) { std::lock_guard lock(mu_); failAdd_ = std::move(out); }
void FakeAdapterConfig::hideAddedAddresses(bool h) { std::lock_guard lock(mu_); hide_ = h; }
void FakeAdapterConfig::setSweepResult(Result<std::string> r) { std::lock_guard lock(mu_); sweep_ = std::move(r); }
std::vector<std::string> FakeAdapterConfig::calls() { std::lock_guard lock(mu_); return calls_; }

}  // namespace cv::platform
