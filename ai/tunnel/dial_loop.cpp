/*
 * Dials, serves the connection until its session ends, then dials again, all on the caller's
 * thread. Plain failures wait by a doubling delay and refused tokens by a fixed one; an ended
 * session waits briefly and resets the doubling. Each wait runs on the clock from the options, and
 * a context that ends during it ends the loop.
 */
#include "ai/tunnel/dial_loop.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace cv::tunnel {

void dialLoop(const Context& ctx, const std::string& url, const std::string& token, const std::string& deviceId,
              const Resolver& resolver, LogFn log, const DialLoopOptions& opts) {
  if (!log) log = [](std::string_view line) { CV_LOG("{}", line); };
  Clock& clock = opts.clock ? *opts.clock : systemClock();
  Dialer dial = opts.dial;
  if (!dial) {
    // Capturing `opts` by reference works because this dialer is used only within the call.
    dial = [&opts](const Context& c, const std::string& u, const net::Headers& h)
        -> std::expected<std::unique_ptr<net::ByteStream>, DialError> {
      auto conn = dialWS(c, u, h, opts.dialOptions);
      if (!conn) return std::unexpected(conn.error());
      return std::move(*conn);
    };
  }
  net::Headers headers;
  headers.set("Authorization", "Bearer " + token);
  headers.set("X-CV-Device-Id", deviceId);

  Duration delay = opts.firstRetryDelay;
  while (!ctx.done()) {
    auto conn = dial(ctx, url, headers);
    if (!conn) {
      if (ctx.done()) return;
      const DialError& e = conn.error();
      Duration wait = delay;
      if (e.status == 401 || e.status == 403) {
        wait = opts.rejectedRetryDelay;
        log(fmt::format("[tunnel] dial rejected (HTTP {}) — retrying in {}", e.status, goDuration(wait)));
      } else {
        log(fmt::format("[tunnel] dial failed: {} — retrying in {}", e.error(), goDuration(wait)));
      }
      if (!sleepFor(ctx, wait, clock)) return;
      // Doubles after a rejection too: with the defaults, replies of 403, 401 and 404 wait 60 s,
      // 60 s and then 4 s.
      delay = std::min(delay * 2, opts.maxRetryDelay);
      continue;
    }
    log(fmt::format("[tunnel] connected to {}", url));
    Status ended = serve(ctx, std::move(*conn), resolver, opts.serve);
    // Checked before logging, so a session ended by cancellation is not reported as a disconnect.
    if (ctx.done()) return;
    log(fmt::format("[tunnel] disconnected: {} — reconnecting", ended ? Error("session ended") : ended.error()));
    if (!sleepFor(ctx, opts.reconnectDelay, clock)) return;
    delay = opts.firstRetryDelay;
  }
}

}  // namespace cv::tunnel
