/*
 * Sends a status body as an authenticated PATCH to one record and sorts the outcome into success,
 * expired login or refusal. The constructor supplies a missing client and tells the latch which
 * token is in use; each send asks the latch before calling and feeds it a 401 or a 200 afterwards.
 * Failed calls and other statuses leave the latch as it was.
 */
#include "hosted/status_reporter.hpp"

#include <fmt/core.h>

#include "hosted/control_request.hpp"
#include "net/url.hpp"

namespace cv::hosted {

StatusPatch::StatusPatch(StatusTarget target, StatusRecord record)
    : target_(std::move(target)), record_(std::move(record)) {
  if (!target_.client) {
    net::ClientOptions co;
    co.timeout = kStatusCallTimeout;
    target_.client = std::make_shared<net::Client>(co);
  }
  if (record_.latch) record_.latch->noteToken(target_.token);
}

Status StatusPatch::send(const Context& ctx, std::string jsonBody) {
  // The latch is borrowed, so it must outlive this object.
  AuthLatch* latch = record_.latch;
  if (latch && latch->latched()) return fail(errAuthExpired());
  auto req = controlRequest("PATCH", target_.baseUrl,
                            "/api/devices/" + net::encodePathSegment(target_.deviceId) + "/" + record_.name,
                            target_.token);
  if (!req) return fail(req.error());
  req->headers.set("Content-Type", "application/json");
  req->body = std::move(jsonBody);
  auto reply = target_.client->fetch(ctx, std::move(*req), kControlReplyLimit);
  if (!reply) return fail(reply.error());
  // Without a latch a 401 falls through to the ordinary refusal, for example "ai-status HTTP 401:
  // expired".
  if (latch && reply->status == 401) {
    latch->mark401();
    return fail(errAuthExpired());
  }
  if (reply->status != 200) return fail(fmt::format("{} {}: {}", record_.refusalPrefix, reply->status, reply->body));
  if (latch) latch->markOK();
  return ok();
}

}  // namespace cv::hosted
