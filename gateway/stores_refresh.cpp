/*
 * Carries the fetch and timing shared by the routing stores. A store passes its source through
 * withClient once, then refreshLoop calls its refresh, which gets a body from fetchRefreshBody and
 * that from fetchMaterial. Failures end in the log and an empty result, so a store can simply
 * return and keep its data.
 */
#include "gateway/stores_refresh.hpp"

#include "base/log.hpp"
#include "hosted/control_request.hpp"

namespace cv::gateway {

ControlSource withClient(ControlSource source) {
  if (!source.client) {
    net::ClientOptions opts;
    opts.timeout = kMaterialCallLimit;
    source.client = std::make_shared<net::Client>(opts);
  }
  return source;
}

Result<net::Client::Full> fetchMaterial(const Context& ctx, const ControlSource& source, const std::string& apiPath) {
  auto req = hosted::controlRequest("GET", source.baseUrl, apiPath, source.token);
  if (!req) return fail(req.error());
  // This limit runs on the source's clock, which must not be null, and ends the call even if the
  // client's own time-out is longer.
  Context limited = ctx.withTimeout(source.limit, *source.clock);
  auto reply = source.client->fetch(limited, std::move(*req), hosted::kControlReplyLimit);
  limited.cancel();
  return reply;
}

std::optional<std::string> fetchRefreshBody(const Context& ctx, const ControlSource& source,
                                            const std::string& apiPath, std::string_view what, On404 on404) {
  auto reply = fetchMaterial(ctx, source, apiPath);
  // Tests the caller's context, not the limited one: a shutdown stays silent, while a call that
  // ran out of time is logged below.
  if (ctx.done()) return std::nullopt;
  if (!reply) {
    CV_LOG("[gateway] {}: {}", what, reply.error());
    return std::nullopt;
  }
  if (reply->status == 200) return std::move(reply->body);
  if (reply->status != 404 || on404 == On404::Log) CV_LOG("[gateway] {}: HTTP {}", what, reply->status);
  return std::nullopt;
}

void refreshLoop(const Context& ctx, Duration period, const std::function<void(const Context&)>& refresh,
                 Clock& clock) {
  refresh(ctx);
  // A zero or negative period means a single refresh, not a loop without pauses.
  if (period <= Duration::zero()) return;
  while (sleepFor(ctx, period, clock)) refresh(ctx);
}

}  // namespace cv::gateway
