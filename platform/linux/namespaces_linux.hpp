#pragma once
// Namespaces for running a program as if on a machine of its own: a named network
// namespace (`ip netns add`), and a private mount namespace in which wireguard-go's socket
// folder is an empty tmpfs, so an interface name there never meets the same name elsewhere.
// Both act on the calling thread (and what it starts later); a process that is about to
// exec a program is the intended caller.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace cv::platform {

// Moves the calling thread into a new, unnamed network namespace (only loopback, down).
Status enterNewNetworkNamespace();

// Joins the network namespace `ip netns` knows by this name (/run/netns/<name>).
Status enterNamedNetworkNamespace(const std::string& name);

// A mount namespace of its own with an empty tmpfs on /run/wireguard and /var/run/wireguard.
Status privateWireGuardSocketFolder();

// In a private mount namespace: binds each file of /etc/netns/<netns>/ over the file of
// that name in /etc (a resolv.conf of the namespace's own), as `ip netns exec` does.
Status bindNamespaceEtcFiles(const std::string& netns);

// Replaces the calling process with `argv` (looked up in PATH) run inside the named network
// namespace with a private wireguard-go socket folder and the namespace's /etc files;
// returns only when that fails.
Status execInDeviceNamespaces(const std::string& netns, const std::vector<std::string>& argv);

}  // namespace cv::platform
