/*
 * Plays a service manager on an in-memory table. The manager operations first go through call(),
 * which logs them and may return a scripted failure, and only then look at or change the table, so
 * a scripted failure leaves the table untouched. One mutex guards table, failures and log, and is
 * taken by the public methods, not by call().
 */
#include "platform/fake/fake_service_manager.hpp"

namespace cv::platform {

void FakeServiceManager::add(ServiceRegistration registration, ServiceState state) {
  std::lock_guard lock(mu_);
  // Copied first because the next line moves the registration, and its name with it, before the
  // map key is evaluated.
  std::string name = registration.name;
  // An entry with the same name is replaced, whereas create() refuses duplicates.
  services_[name] = Service{std::move(registration), state};
}

void FakeServiceManager::failOn(const std::string& operation, std::string error) {
  std::lock_guard lock(mu_);
  // Stays in force for later calls; a second failure for the same operation replaces the first.
  failures_[operation] = std::move(error);
}

std::vector<std::string> FakeServiceManager::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::optional<FakeServiceManager::Service> FakeServiceManager::service(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(name);
  if (it == services_.end()) return std::nullopt;
  // Gives a copy, so the caller's view does not follow later changes.
  return it->second;
}

// Records the call and gives the scripted failure, if any. Called with mu_ held.
Status FakeServiceManager::call(const std::string& operation, const std::string& name) {
  // "open" with the name "X" is logged as "open X", while connect() passes no name and is logged
  // as plain "connect".
  calls_.push_back(name.empty() ? operation : operation + " " + name);
  // Looked up by operation alone, so the failure hits that operation for whatever service it
  // names.
  if (auto it = failures_.find(operation); it != failures_.end()) return fail(it->second);
  return ok();
}

Status FakeServiceManager::connect() {
  std::lock_guard lock(mu_);
  return call("connect", "");
}

Status FakeServiceManager::open(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto st = call("open", name); !st) return st;
  if (!services_.contains(name)) return fail("The specified service does not exist as an installed service.");
  return ok();
}

Result<ServiceState> FakeServiceManager::state(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto st = call("state", name); !st) return fail(st.error());
  auto it = services_.find(name);
  if (it == services_.end()) return fail("The specified service does not exist as an installed service.");
  return it->second.state;
}

Status FakeServiceManager::start(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto st = call("start", name); !st) return st;
  auto it = services_.find(name);
  if (it == services_.end()) return fail("The specified service does not exist as an installed service.");
  // There is no pending state in between, and starting a service that already runs succeeds as
  // well.
  it->second.state = ServiceState::Running;
  return ok();
}

Status FakeServiceManager::stop(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto st = call("stop", name); !st) return st;
  auto it = services_.find(name);
  if (it == services_.end()) return fail("The specified service does not exist as an installed service.");
  it->second.state = ServiceState::Stopped;
  return ok();
}

Status FakeServiceManager::create(const ServiceRegistration& registration) {
  std::lock_guard lock(mu_);
  if (auto st = call("create", registration.name); !st) return st;
  if (services_.contains(registration.name)) return fail("The specified service already exists.");
  // A new service is stopped until start() is called.
  services_[registration.name] = Service{registration, ServiceState::Stopped};
  return ok();
}

Status FakeServiceManager::remove(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto st = call("remove", name); !st) return st;
  // Erasing an unknown name does nothing, so removal succeeds where open() would report a missing
  // service.
  services_.erase(name);
  return ok();
}

Status FakeServiceManager::configureRecovery(const ServiceRegistration& registration) {
  std::lock_guard lock(mu_);
  // Just logged: the table is not consulted, so this succeeds for an unregistered name too, as do
  // the event source calls below.
  return call("configureRecovery", registration.name);
}

Status FakeServiceManager::addEventSource(const std::string& name) {
  std::lock_guard lock(mu_);
  return call("addEventSource", name);
}

Status FakeServiceManager::removeEventSource(const std::string& name) {
  std::lock_guard lock(mu_);
  return call("removeEventSource", name);
}

}  // namespace cv::platform
