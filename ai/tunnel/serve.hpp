#pragma once
// The device side of one tunnel session: yamux in the client role over the connection,
// each stream the endpoint opens one HTTP/1.1 request to a local target.
#include <memory>

#include "base/context.hpp"
#include "net/http.hpp"
#include "ai/tunnel/target.hpp"
#include "yamux/config.hpp"

namespace cv::tunnel {

// Streams served at once; one more is answered 503 at once, so a hung local target holds
// at most this many threads and connections.
inline constexpr size_t kDefaultMaxInFlightStreams = 64;

struct ServeOptions {
  yamux::Config yamux;  // the tunnel's settings are yamux's defaults
  size_t maxInFlightStreams = kDefaultMaxInFlightStreams;
};

// Runs until the session ends or `ctx` ends; returns why the session ended. Every stream's
// task has ended when it returns (their local requests are cancelled with the session).
Status serve(const Context& ctx, std::unique_ptr<net::ByteStream> conn, const Resolver& resolver,
             const ServeOptions& opts = {});

}  // namespace cv::tunnel
