/*
 * Manages services by writing unit files and running systemctl. Every command goes through
 * systemctl(), which adds the program name and a timeout and turns a bad exit status into an
 * error. property() builds on it to read single values, from which open() and state() draw their
 * answers. No service state is cached here, so each query asks systemd again.
 */
#include "platform/linux/systemd_service_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/linux/systemd_unit.hpp"
#include "platform/paths.hpp"

namespace cv::platform {

SystemdServiceManager::SystemdServiceManager(ProcessRunner& runner, Options options)
    : runner_(runner), options_(std::move(options)) {}

std::string SystemdServiceManager::unitPath(const std::string& name) const {
  return joinPath(options_.unitDir, systemdUnitName(name));
}

Result<std::string> SystemdServiceManager::systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), options_.systemctl);
  auto r = runner_.run(Context().withTimeout(options_.commandTimeout), ProcessSpec{.argv = args});
  // This covers a command that could not be run; a command that ran and ended badly is handled
  // next, with its output added to the message.
  if (!r) return fail(r.error());
  if (auto st = r->status(); !st) {
    std::string out(trimSpace(r->output));
    return fail(describeArgv(args) + ": " + st.error().message() + (out.empty() ? "" : ": " + out));
  }
  return std::string(trimSpace(r->output));
}

Result<std::string> SystemdServiceManager::property(const std::string& name, const std::string& key) {
  // --value prints the bare value without "LoadState=", so the trimmed output can be compared
  // directly.
  return systemctl({"show", "--property=" + key, "--value", systemdUnitName(name)});
}

Status SystemdServiceManager::connect() {
  struct stat st {};
  // The marker must be a directory. It is checked before the user id, so a machine without systemd
  // gets that message rather than advice to run as root.
  if (::stat(options_.bootedMarker.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("systemd is not running on this machine (no " + options_.bootedMarker + ")");
  if (options_.requireRoot && ::geteuid() != 0) return fail("permission denied: run as root");
  return ok();
}

Status SystemdServiceManager::open(const std::string& name) {
  auto load = property(name, "LoadState");
  if (!load) return fail(load.error());
  // The load state itself goes into the message, for example "unit x.service is not-found"; empty
  // output reads as "unknown".
  if (*load != "loaded") return fail("unit " + systemdUnitName(name) + " is " + (load->empty() ? "unknown" : *load));
  return ok();
}

Result<ServiceState> SystemdServiceManager::state(const std::string& name) {
  auto active = property(name, "ActiveState");
  if (!active) return fail(active.error());
  // A unit that is reloading its configuration is still up.
  if (*active == "active" || *active == "reloading") return ServiceState::Running;
  if (*active == "activating") return ServiceState::StartPending;
  if (*active == "deactivating") return ServiceState::StopPending;
  return ServiceState::Stopped;  // inactive, failed
}

Status SystemdServiceManager::start(const std::string& name) {
  auto r = systemctl({"start", systemdUnitName(name)});
  return r ? ok() : fail(r.error());
}

Status SystemdServiceManager::stop(const std::string& name) {
  // With --no-block the call returns once the stop is queued, so success does not mean stopped;
  // state() shows when it is.
  auto r = systemctl({"stop", "--no-block", systemdUnitName(name)});
  return r ? ok() : fail(r.error());
}

Status SystemdServiceManager::create(const ServiceRegistration& registration) {
  // The text is built first, so a rejected registration leaves the disk untouched.
  auto text = systemdUnitText(registration);
  if (!text) return fail(text.error());
  if (auto st = ensureDir(options_.unitDir, 0755); !st) return st;
  if (auto st = writeFileAtomic(unitPath(registration.name), *text, 0644); !st) return st;
  // systemd must reread its unit files before enable works on the new one. A failure from here on
  // leaves the written file in place.
  if (auto r = systemctl({"daemon-reload"}); !r) return fail(r.error());
  if (auto r = systemctl({"enable", systemdUnitName(registration.name)}); !r) return fail(r.error());
  return ok();
}

Status SystemdServiceManager::remove(const std::string& name) {
  // A unit that is already disabled is no reason to keep it.
  (void)systemctl({"disable", systemdUnitName(name)});
  std::string path = unitPath(name);
  // A missing file counts as removed, so remove() can be repeated. The reload follows the deletion
  // so that systemd forgets the unit.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path, errno));
  if (auto r = systemctl({"daemon-reload"}); !r) return fail(r.error());
  return ok();
}

Status SystemdServiceManager::configureRecovery(const ServiceRegistration&) { return ok(); }
Status SystemdServiceManager::addEventSource(const std::string&) { return ok(); }
Status SystemdServiceManager::removeEventSource(const std::string&) { return ok(); }

std::string SystemdServiceManager::manualStartCommand(const std::string& name) const {
  return "systemctl start " + systemdUnitName(name);
}

}  // namespace cv::platform
