#include "storage/control_plane.hpp"

#include "base/text.hpp"
#include "net/url.hpp"

namespace cv::storage {

namespace {
constexpr size_t kReplyLimit = 4u << 20;

// A call of `apiPath` under the control URL `baseUrl`, with the bearer token.
Result<net::ClientRequest> authorized(std::string method, const std::string& baseUrl, std::string_view apiPath,
                                      const std::string& token) {
  auto url = net::joinUrl(baseUrl, apiPath);
  if (!url) return fail(url.error());
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(*url);
  req.headers.set("Authorization", "Bearer " + token);
  return req;
}
}  // namespace

ControlPlaneValidator::ControlPlaneValidator(std::string baseUrl, std::shared_ptr<net::Client> client, Clock& clock,
                                             ValidatorTimings timings)
    : baseUrl_(std::move(baseUrl)), client_(std::move(client)), clock_(clock), timings_(timings) {}

Result<std::string> ControlPlaneValidator::verify(const Context& ctx, const std::string& token, bool& rejected) {
  auto req = authorized("GET", baseUrl_, "/auth/verify-token", token);
  if (!req) return fail(req.error());
  auto reply = client_->fetch(ctx, std::move(*req), kReplyLimit);
  if (!reply) return fail(reply.error());
  if (reply->status != 200) {
    rejected = reply->status == 401 || reply->status == 403;
    return fail("verify: HTTP " + std::to_string(reply->status));
  }
  auto userId = parseVerifyReply(reply->body);
  if (!userId) return fail(userId.error());
  if (userId->empty()) return fail("verify: empty user_id");
  return userId;
}

Result<std::string> ControlPlaneValidator::validate(const Context& ctx, const std::string& token) {
  std::optional<Entry> entry;
  TimePoint now = clock_.now();
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(token); it != cache_.end()) entry = it->second;
  }
  if (entry && now < entry->freshUntil) return entry->userId;

  bool stale = entry && now < entry->staleUntil;
  // Within the stale window the cached answer is a fallback, so a slow server may not hold
  // the caller for long.
  Context callCtx = stale ? ctx.withTimeout(timings_.staleCallTimeout) : ctx;
  bool rejected = false;
  auto userId = verify(callCtx, token, rejected);
  now = clock_.now();
  auto until = [&](Duration d) { return now + std::chrono::duration_cast<TimePoint::duration>(d); };
  std::lock_guard lock(mu_);
  if (userId) {
    cache_[token] = Entry{*userId, until(timings_.fresh), until(timings_.stale)};
    return userId;
  }
  auto it = cache_.find(token);
  if (rejected && it != cache_.end()) {
    // The control server refused the token: its cached user must not answer for it later,
    // during an outage or before the fresh window would have ended.
    it->second.freshUntil = it->second.staleUntil = now;
  }
  if (!rejected && it != cache_.end() && now < it->second.staleUntil) {
    it->second.freshUntil = until(timings_.fresh);
    return it->second.userId;
  }
  return fail(userId.error());
}

ControlPlanePeerProvider::ControlPlanePeerProvider(std::string baseUrl, std::string token,
                                                   std::shared_ptr<net::Client> client, AuthLatch& latch)
    : baseUrl_(std::move(baseUrl)), token_(std::move(token)), client_(std::move(client)), latch_(latch) {
  latch_.noteToken(token_);
}

Result<std::vector<StoragePeer>> ControlPlanePeerProvider::peers(const Context& ctx, const std::string& ownDeviceId) {
  if (latch_.latched()) return fail(errAuthExpired());
  auto req = authorized("GET", baseUrl_, "/api/storage-servers", token_);
  if (!req) return fail(req.error());
  auto reply = client_->fetch(ctx, std::move(*req), kReplyLimit);
  if (!reply) return fail(reply.error());
  if (reply->status == 401) {
    latch_.mark401();
    return fail(errAuthExpired());
  }
  if (reply->status != 200) return fail("storage-servers HTTP " + std::to_string(reply->status));
  latch_.markOK();
  auto servers = parseStorageServers(reply->body);
  if (!servers) return fail(servers.error());
  std::vector<StoragePeer> out;
  for (auto& s : *servers) {
    if (s.deviceId == ownDeviceId) continue;
    std::string url = !s.meshUrl.empty() ? s.meshUrl : s.internetUrl;
    if (url.empty() || s.certSha256.empty()) continue;
    out.push_back({s.deviceId, url, s.certSha256});
  }
  return out;
}

ControlPlaneStatus::ControlPlaneStatus(std::string baseUrl, std::string deviceId, std::string token,
                                       std::shared_ptr<net::Client> client, AuthLatch& latch)
    : baseUrl_(std::move(baseUrl)),
      deviceId_(std::move(deviceId)),
      token_(std::move(token)),
      client_(std::move(client)),
      latch_(latch) {
  latch_.noteToken(token_);
}

Status ControlPlaneStatus::report(const Context& ctx, const StatusUpdate& update) {
  if (latch_.latched()) return fail(errAuthExpired());
  auto req = authorized("PATCH", baseUrl_, "/api/devices/" + net::encodePathSegment(deviceId_) + "/storage-status",
                        token_);
  if (!req) return fail(req.error());
  req->headers.set("Content-Type", "application/json");
  req->body = statusBody(update, internetSubdomain);
  auto reply = client_->fetch(ctx, std::move(*req), kReplyLimit);
  if (!reply) return fail(reply.error());
  if (reply->status == 401) {
    latch_.mark401();
    return fail(errAuthExpired());
  }
  if (reply->status != 200) return fail("status: HTTP " + std::to_string(reply->status) + ": " + reply->body);
  latch_.markOK();
  return ok();
}

}  // namespace cv::storage
