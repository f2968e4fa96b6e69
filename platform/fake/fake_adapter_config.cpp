#include "platform/fake/fake_adapter_config.hpp"

#include <algorithm>

namespace cv::platform {

Status FakeAdapterConfig::addAddress(const Context&, const std::string& iface, Ipv4 ip, int bits) {
  std::lock_guard lock(mu_);
  calls_.push_back("add " + iface + " " + ip.toString() + "/" + std::to_string(bits));
  if (failAdd_) {
    auto out = *failAdd_;
    failAdd_.reset();
    return fail("exit status 2: " + out);
  }
  if (hide_) return ok();
  for (auto& i : table_)
    if (i.name == iface) {
      i.ipv4.push_back(ip.toString());
      return ok();
    }
  return fail("exit status 1: Cannot find device \"" + iface + "\"");
}

void FakeAdapterConfig::deleteAddress(const Context&, const std::string& iface, Ipv4 ip, int bits) {
  std::lock_guard lock(mu_);
  calls_.push_back("del " + iface + " " + ip.toString() + "/" + std::to_string(bits));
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

void FakeAdapterConfig::deleteHostRoute(const Context&, Ipv4 ip) {
  std::lock_guard lock(mu_);
  calls_.push_back("delroute " + ip.toString());
}

std::vector<InterfaceInfo> FakeAdapterConfig::interfaces() {
  std::lock_guard lock(mu_);
  return table_;
}

void FakeAdapterConfig::setInterfaces(std::vector<InterfaceInfo> t) { std::lock_guard lock(mu_); table_ = std::move(t); }
void FakeAdapterConfig::putInterface(InterfaceInfo info) {
  std::lock_guard lock(mu_);
  for (auto& i : table_)
    if (i.name == info.name) {
      i = std::move(info);
      return;
    }
  table_.push_back(std::move(info));
}
void FakeAdapterConfig::removeInterface(const std::string& name) {
  std::lock_guard lock(mu_);
  std::erase_if(table_, [&](const InterfaceInfo& i) { return i.name == name; });
}
void FakeAdapterConfig::followDevice(const std::string& name, bool exists, bool up) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(table_.begin(), table_.end(), [&](const InterfaceInfo& i) { return i.name == name; });
  if (!exists) {
    if (it != table_.end()) table_.erase(it);
    return;
  }
  if (it == table_.end()) {
    InterfaceInfo info;
    info.name = name;
    info.index = int(table_.size()) + 10;
    table_.push_back(std::move(info));
    it = table_.end() - 1;
  }
  it->up = up;
}
void FakeAdapterConfig::failNextAdd(std::string out) { std::lock_guard lock(mu_); failAdd_ = std::move(out); }
void FakeAdapterConfig::hideAddedAddresses(bool h) { std::lock_guard lock(mu_); hide_ = h; }
void FakeAdapterConfig::setSweepResult(Result<std::string> r) { std::lock_guard lock(mu_); sweep_ = std::move(r); }
std::vector<std::string> FakeAdapterConfig::calls() { std::lock_guard lock(mu_); return calls_; }

}  // namespace cv::platform
