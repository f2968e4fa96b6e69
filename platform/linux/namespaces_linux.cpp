/*
 * Moves the calling thread into separate network and mount namespaces, then starts a program
 * there. execInDeviceNamespaces chains the steps: join the named network, make a private mount
 * tree, cover files in /etc, exec. The first failing step ends the chain, and what earlier steps
 * changed stays in force for the caller.
 */
#include "platform/linux/namespaces_linux.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"

namespace cv::platform {

Status enterNewNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return fail("unshare(CLONE_NEWNET): " + errnoText(errno));
  return ok();
}

Status enterNamedNetworkNamespace(const std::string& name) {
  // The name becomes one path component, so a slash or a dot name would lead out of /run/netns.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return fail("network namespace name not valid: " + name);
  std::string path = "/run/netns/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  int rc = ::setns(fd, CLONE_NEWNET);
  // Saved before close(), which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail("enter network namespace " + name + ": " + errnoText(err));
  return ok();
}

Status privateWireGuardSocketFolder() {
  if (::unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS): " + errnoText(errno));
  // A new mount namespace can still pass mounts on to the one it was copied from; making the tree
  // private keeps the tmpfs and bind mounts made later from showing up there.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail("make / private: " + errnoText(errno));
  for (const char* folder : {"/run/wireguard", "/var/run/wireguard"}) {
    if (auto st = ensureDir(folder, 0755); !st) return failWrap(folder, st.error());
    if (::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      return fail(std::string("mount tmpfs on ") + folder + ": " + errnoText(errno));
  }
  return ok();
}

Status bindNamespaceEtcFiles(const std::string& netns) {
  const std::string folder = "/etc/netns/" + netns;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    const std::string target = "/etc/" + entry.path().filename().string();
    // A bind mount needs an existing target, so a file with no counterpart in /etc fails here.
    if (::mount(entry.path().c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return fail("bind " + entry.path().string() + " on " + target + ": " + errnoText(errno));
  }
  return ok();  // no folder: nothing to bind
}

Status execInDeviceNamespaces(const std::string& netns, const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program to run");
  if (auto st = enterNamedNetworkNamespace(netns); !st) return st;
  if (auto st = privateWireGuardSocketFolder(); !st) return st;
  // Must follow privateWireGuardSocketFolder(): without the private mount tree these binds could
  // change /etc for the whole machine.
  if (auto st = bindNamespaceEtcFiles(netns); !st) return st;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  return fail("exec " + argv[0] + ": " + errnoText(errno));
}

}  // namespace cv::platform
