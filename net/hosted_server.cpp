// Pieces every hosted server shares: JSON replies, the bearer wrapper, the pinned-port
// rule, fingerprint-pinned clients and the heartbeat loop.
#include "net/hosted_server.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace cv::net {

namespace {

// Both writeJSON overloads end here, so they differ only in how the value is serialised. The
// result of the write is dropped, so a caller isn't told when the body could not be sent.
void writeJSONText(ResponseWriter& w, int status, std::string text) {
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(status);
  text += '\n';
  (void)w.write(text);
}

constexpr Duration kPinnedHandshakeTimeout = std::chrono::seconds(5);

}  // namespace

void writeJSON(ResponseWriter& w, int status, const nlohmann::json& value) {
  writeJSONText(w, status, jsonCompact(value));
}

// Keys go out in the order they were inserted, whereas the plain json overload sorts them by name.
void writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  writeJSONText(w, status, jsonCompact(value));
}

// The text goes in as a JSON value instead of being pasted into a string, so quotes and line
// breaks in it are escaped.
void writeErr(ResponseWriter& w, int status, std::string_view text) {
  nlohmann::ordered_json body;
  body["error"] = std::string(text);
  writeJSON(w, status, body);
}

// The returned handler owns the validator, the options and the next handler, so it can outlive the
// caller's copies. The checks run from cheap to costly, and each refusal returns before `next` is
// reached.
Handler withAuth(std::shared_ptr<AuthValidator> validator, AuthOptions opts, Handler next) {
  return [validator = std::move(validator), opts = std::move(opts), next = std::move(next)](Request& req,
                                                                                             ResponseWriter& w) {
    // The match is exact: with the default path, "/v1/health/" still needs a token. An empty
    // openPath exempts nothing.
    if (!opts.openPath.empty() && req.path == opts.openPath) {
      next(req, w);
      return;
    }
    static constexpr std::string_view kBearer = "Bearer ";
    std::string header = req.headers.get("Authorization");
    // A missing field reads as "", which lacks the prefix too, so both cases share this branch.
    if (!startsWith(header, kBearer)) {
      writeErr(w, 401, "unauthorized");
      return;
    }
    auto userId = validator->validate(req.ctx, header.substr(kBearer.size()));
    // Whatever made validation fail, the client sees the same 401; the validator's error is
    // neither logged nor passed on.
    if (!userId) {
      writeErr(w, 401, "unauthorized");
      return;
    }
    if (*userId != opts.userId) {
      writeErr(w, 403, "unauthorized");
      return;
    }
    // Attached before the call, so that `next` can already read whose request it is serving.
    req.attach(AuthenticatedUser{*userId});
    next(req, w);
  };
}

Result<std::unique_ptr<Server>> listenPinned(const PinnedListen& how, ServerOptions opts, Handler handler) {
  // Options and handler are passed without being moved, because the second attempt may still need
  // them.
  auto pinned = Server::listen(how.host, how.pinnedPort, opts, handler);
  if (pinned) return pinned;
  CV_LOG("{} pinned port {} unavailable ({}) — {}", how.tag, how.pinnedPort, pinned.error(), how.fallbackWords);
  // Port 0 lets the system choose a free port, so callers must ask the server which port it got
  // and not assume pinnedPort.
  auto fallback = Server::listen(how.host, 0, std::move(opts), std::move(handler));
  if (!fallback) return failWrap("listen", fallback.error());
  return fallback;
}

// The fingerprint and the handshake time-out overwrite whatever `base` held; its other options are
// kept.
std::unique_ptr<Client> pinnedClient(const std::string& fingerprint, ClientOptions base) {
  base.pinnedSha256 = toLower(fingerprint);
  base.tlsHandshakeTimeout = kPinnedHandshakeTimeout;
  return std::make_unique<Client>(std::move(base));
}

void heartbeatLoop(const Context& ctx, Duration period, const std::string& tag,
                   const std::function<Status(const Context&)>& report, Clock& clock) {
  if (!report) return;
  // Ticks fall on start + k * period however long a report takes; ticks missed while a
  // report ran are skipped, not made up.
  TimePoint next = clock.now();
  const auto step = std::chrono::duration_cast<TimePoint::duration>(period);
  for (;;) {
    // A report that fails once ctx has ended is not logged, since shutdown itself may have caused
    // the failure.
    if (auto st = report(ctx); !st && !ctx.done()) CV_LOG("{} heartbeat: {}", tag, st.error());
    // With a zero or negative step the catch-up loop below would never end, so such a period means
    // a single report. The converted step is tested because a period finer than the clock's unit
    // rounds to zero.
    if (step <= TimePoint::duration::zero()) return;
    next += step;
    // With a 10 s step and a first report that takes 25 s, `next` goes from 10 to 20 to 30 and the
    // sleep lasts 5 s. A tick due exactly now is skipped as well.
    TimePoint now = clock.now();
    while (next <= now) next += step;
    if (!sleepFor(ctx, std::chrono::duration_cast<Duration>(next - now), clock)) return;
  }
}

}  // namespace cv::net
