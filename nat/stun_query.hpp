#pragma once
// One STUN binding exchange: the public address and port the server saw this device's
// datagram come from.
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/udp_socket.hpp"

namespace cv::nat {

inline constexpr Duration kStunTimeout = std::chrono::seconds(3);

// A host name's first IPv4 address as text.
using Ipv4Lookup = std::function<Result<std::string>(const Context& ctx, const std::string& host)>;

struct StunQueryDeps {
  platform::UdpNetwork& network;
  Ipv4Lookup lookup;  // for a server given by name; address literals are used as they are
  Clock& clock;       // the network's clock: the deadline is measured on it
  Duration timeout = kStunTimeout;
};

// `local` and `server` are "host:port" (local "0.0.0.0:0": any address, any port). Gives
// "ip:port". Errors: "dial: %w", "write: %w", "read: %w" and those of
// parseStunBindingResponse. Replies from other senders than the server are ignored.
Result<std::string> stunQuery(const Context& ctx, const StunQueryDeps& deps, const std::string& local,
                              const std::string& server);

}  // namespace cv::nat
