#pragma once
// Outgoing TCP and TLS connections for the HTTP and WebSocket clients.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "net/conn.hpp"
#include "net/http.hpp"

namespace cv::net {

// Opens a byte stream to host:port in place of a TCP connection: a multiplexed stream, a
// test pipe. The stream's close() must be callable from any thread and more than once.
using StreamDialer =
    std::function<Result<std::unique_ptr<ByteStream>>(const Context& ctx, const std::string& host, int port)>;

// How a TLS client checks the server. Skipping the check must be asked for by this name:
// no missing setting ever selects it.
enum class TlsMode {
  Verify,              // a pinned fingerprint, else the trust store with a host-name check
  InsecureSkipVerify,  // any certificate for any name (a pinned fingerprint is still checked)
};

// Whom a TLS client trusts: the system store plus extra roots, with a host-name check; or,
// when a fingerprint is pinned, exactly the leaf certificate with that SHA-256.
class TlsTrust {
 public:
  static Result<std::shared_ptr<TlsTrust>> make(const std::string& pinnedSha256,
                                                const std::string& extraRootsPem,
                                                TlsMode mode = TlsMode::Verify);
  ~TlsTrust();
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit TlsTrust(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An HTTP proxy that opens tunnels with CONNECT.
struct TunnelProxy {
  std::string host;
  int port = 0;
  std::string authorization;  // the Proxy-Authorization value, or ""
};

struct DialOptions {
  Duration dialTimeout = std::chrono::seconds(30);
  Duration tlsHandshakeTimeout = std::chrono::seconds(10);
  std::shared_ptr<TlsTrust> tls;  // null: plain TCP
  // Opens the first hop instead of a TCP connect; null: TCP. On an injected stream the
  // read time-out is not applied (the context still ends every wait).
  StreamDialer dialer;
  // Reach host:port through this proxy's CONNECT tunnel (TLS, if any, runs inside it).
  std::optional<TunnelProxy> tunnel;
};

// The addresses of `host` as text ("192.0.2.7", "2001:db8::1"), in the resolver's order.
// The lookup runs on the dialler's lookup threads, so `ctx` and `timeout` bound the wait.
Result<std::vector<std::string>> lookupAddresses(const Context& ctx, const std::string& host, Duration timeout);

// Connects to host:port (TLS when opts.tls is set, with the host name for SNI and the
// name check), through opts.dialer and opts.tunnel when set. `ctx` interrupts the dial; so
// do the dial and handshake time-outs.
Result<std::unique_ptr<Conn>> dial(const Context& ctx, const std::string& host, int port,
                                   const DialOptions& opts);

}  // namespace cv::net
