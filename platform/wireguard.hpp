#pragma once
// The WireGuard device seam: a userspace WireGuard device bound to a TUN interface, driven
// with WireGuard's text configuration protocol. Texts are what follows "set=1\n" on the
// wire, without the closing blank line; a get returns the lines before "errno=".
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace cv::platform {

class WireGuardDevice {
 public:
  virtual ~WireGuardDevice() = default;
  virtual const std::string& interfaceName() const = 0;
  // Applies a configuration text. A refused text fails with "errno=N"; lines before the
  // offending one may have been applied, as the protocol does.
  virtual Status ipcSet(const Context& ctx, std::string_view text) = 0;
  // The device's configuration text. It holds the private key: never log it.
  virtual Result<std::string> ipcGet(const Context& ctx) = 0;
  // Brings the interface up.
  virtual Status up(const Context& ctx) = 0;
  // Ends the device and removes its interface; safe to call more than once.
  virtual void close() = 0;
};

class WireGuardFactory {
 public:
  virtual ~WireGuardFactory() = default;
  // Makes sure the userspace engine and TUN support are there; an engine that is fetched
  // on demand comes from the control server at `controlUrl`.
  virtual Status ensureEngine(const Context& ctx, const std::string& controlUrl) = 0;
  // Creates the TUN interface `name` with `mtu` and a WireGuard device on it.
  virtual Result<std::unique_ptr<WireGuardDevice>> createTun(const Context& ctx, const std::string& name,
                                                             int mtu) = 0;
};

}  // namespace cv::platform
