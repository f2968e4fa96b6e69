#pragma once
// The device side of the reverse tunnel: keeps a tunnel to the endpoint up until the
// context ends, dialing again with back-off.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "ai/tunnel/serve.hpp"
#include "ai/tunnel/ws_conn.hpp"

namespace cv::tunnel {

using LogFn = std::function<void(std::string_view line)>;

inline constexpr Duration kFirstRetryDelay = std::chrono::seconds(1);
inline constexpr Duration kMaxRetryDelay = std::chrono::seconds(60);
// A refused token is tried again this much later, whatever the back-off says.
inline constexpr Duration kRejectedRetryDelay = std::chrono::seconds(60);
// After an established tunnel drops.
inline constexpr Duration kReconnectDelay = std::chrono::seconds(1);

using Dialer = std::function<std::expected<std::unique_ptr<net::ByteStream>, DialError>(
    const Context& ctx, const std::string& url, const net::Headers& headers)>;

struct DialLoopOptions {
  Clock* clock = nullptr;  // null: the system clock
  Dialer dial;             // null: dialWS with `dialOptions`
  DialOptions dialOptions;
  ServeOptions serve;
  Duration firstRetryDelay = kFirstRetryDelay;
  Duration maxRetryDelay = kMaxRetryDelay;
  Duration rejectedRetryDelay = kRejectedRetryDelay;
  Duration reconnectDelay = kReconnectDelay;
};

// Returns only once `ctx` has ended. `log` null: the process logger.
void dialLoop(const Context& ctx, const std::string& url, const std::string& token, const std::string& deviceId,
              const Resolver& resolver, LogFn log, const DialLoopOptions& opts = {});

}  // namespace cv::tunnel
