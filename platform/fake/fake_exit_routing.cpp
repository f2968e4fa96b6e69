/*
 * Keeps a route table in memory, keyed by destination text, that both kinds of add share through
 * one helper. The overrides log their call first and then act, so failed adds appear in the log
 * but not in the table. Each route remembers its interface name, which decides whether
 * deleteSplitDefault and dropRoutesOn may remove it. One mutex guards all of this.
 */
#include "platform/fake/fake_exit_routing.hpp"

namespace cv::platform {

// Takes the lock itself, so callers must not hold it: std::mutex cannot be locked twice by one
// thread.
Status FakeExitRouting::add(const std::string& destination, std::string route, const std::string& interfaceName) {
  std::lock_guard lock(mu_);
  calls_.push_back("add " + route);
  // The failure stays scripted, so retries fail as well until clearFailures. It is checked before
  // the table, so even a route already in place reports it.
  if (auto it = failures_.find(destination); it != failures_.end()) return fail(it->second);
  // The first route to a destination stays: adding it again with another gateway or metric
  // succeeds but leaves the old text.
  routes_.try_emplace(destination, Route{std::move(route), interfaceName});  // already there: in place
  return ok();
}

Status FakeExitRouting::addBypassRoute(const Context&, Ipv4 host, const PhysicalGateway& via, int metric) {
  // The /32 is part of the key, so deleteBypassRoute builds the same text, and failAdd must be
  // given it too.
  std::string destination = host.toString() + "/32";
  return add(destination, destination + " via " + via.address.toString() + " metric " + std::to_string(metric), "");
}

void FakeExitRouting::deleteBypassRoute(const Context&, Ipv4 host) {
  std::lock_guard lock(mu_);
  std::string destination = host.toString() + "/32";
  calls_.push_back("del " + destination);
  routes_.erase(destination);
}

Status FakeExitRouting::addSplitDefault(const Context&, const Cidr& half, Ipv4 gatewayMeshIp, const InterfaceRef& mesh,
                                        int metric) {
  return add(half.toString(),
             half.toString() + " via " + gatewayMeshIp.toString() + " dev " + mesh.name + "(" +
                 std::to_string(mesh.index) + ") metric " + std::to_string(metric),
             mesh.name);
}

void FakeExitRouting::deleteSplitDefault(const Context&, const Cidr& half, const InterfaceRef& mesh) {
  std::lock_guard lock(mu_);
  calls_.push_back("del " + half.toString() + " dev " + mesh.name);
  // A half that sits on another interface is left alone, though the call is still logged.
  if (auto it = routes_.find(half.toString()); it != routes_.end() && it->second.interfaceName == mesh.name)
    routes_.erase(it);
}

Result<PhysicalGateway> FakeExitRouting::physicalDefaultGateway(const Context&) {
  std::lock_guard lock(mu_);
  calls_.push_back("default gateway");
  return gateway_;
}

Result<InterfaceRef> FakeExitRouting::interfaceWithAddress(const Context&, Ipv4 address) {
  std::lock_guard lock(mu_);
  calls_.push_back("interface of " + address.toString());
  auto it = interfaces_.find(address.toString());
  if (it == interfaces_.end()) return fail("no interface with address " + address.toString());
  return it->second;
}

void FakeExitRouting::removeStaleRoutes(const Context&, const std::string& meshInterfaceName) {
  std::lock_guard lock(mu_);
  calls_.push_back("stale " + meshInterfaceName);
  // Empties the whole table, host routes included, whatever interface name is given; the name only
  // reaches the log.
  routes_.clear();
}

void FakeExitRouting::failAdd(std::string destination, std::string error) {
  std::lock_guard lock(mu_);
  failures_[std::move(destination)] = std::move(error);
}

void FakeExitRouting::clearFailures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

void FakeExitRouting::setDefaultGateway(Result<PhysicalGateway> gateway) {
  std::lock_guard lock(mu_);
  gateway_ = std::move(gateway);
}

void FakeExitRouting::setInterface(Ipv4 address, InterfaceRef iface) {
  std::lock_guard lock(mu_);
  if (iface.name.empty()) interfaces_.erase(address.toString());
  else interfaces_[address.toString()] = std::move(iface);
}

void FakeExitRouting::dropRoutesOn(const std::string& interfaceName) {
  std::lock_guard lock(mu_);
  // Host routes carry an empty interface name, so dropping the mesh interface's routes leaves them
  // in place.
  std::erase_if(routes_, [&](const auto& entry) { return entry.second.interfaceName == interfaceName; });
}

std::vector<std::string> FakeExitRouting::routes() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [destination, route] : routes_) out.push_back(route.text);
  return out;
}

std::vector<std::string> FakeExitRouting::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace cv::platform
