/*
 * Fetches the list of storage peers from the control server and builds the client that reports
 * storage status to it. Both go through an auth latch: a 401 on the peer list is counted, a 200
 * resets the count, and a latched state stops the call before a request is built. JSON reading and
 * writing is left to parseStorageServers() and statusBody().
 */
#include "storage/control_plane.hpp"

#include "hosted/control_request.hpp"

namespace cv::storage {

ControlPlanePeerProvider::ControlPlanePeerProvider(std::string baseUrl, std::string token,
                                                   std::shared_ptr<net::Client> client, hosted::AuthLatch& latch)
    : baseUrl_(std::move(baseUrl)), token_(std::move(token)), client_(std::move(client)), latch_(latch) {
  // Tells the latch which token is in use; a token new to it lifts an earlier latch.
  latch_.noteToken(token_);
}

Result<std::vector<StoragePeer>> ControlPlanePeerProvider::peers(const Context& ctx, const std::string& ownDeviceId) {
  if (latch_.latched()) return fail(hosted::errAuthExpired());
  auto req = hosted::controlRequest("GET", baseUrl_, "/api/storage-servers", token_);
  if (!req) return fail(req.error());
  auto reply = client_->fetch(ctx, std::move(*req), hosted::kControlReplyLimit);
  if (!reply) return fail(reply.error());
  if (reply->status == 401) {
    latch_.mark401();
    return fail(hosted::errAuthExpired());
  }
  if (reply->status != 200) return fail("storage-servers HTTP " + std::to_string(reply->status));
  // Marked before parsing: a 200 shows that the token was accepted, even if the body turns out
  // unreadable. Other statuses return above and leave the 401 count alone.
  latch_.markOK();
  auto servers = parseStorageServers(reply->body);
  if (!servers) return fail(servers.error());
  std::vector<StoragePeer> out;
  for (auto& s : *servers) {
    if (s.deviceId == ownDeviceId) continue;
    // The mesh address wins when both are given.
    std::string url = !s.meshUrl.empty() ? s.meshUrl : s.internetUrl;
    if (url.empty() || s.certSha256.empty()) continue;
    out.push_back({s.deviceId, url, s.certSha256});
  }
  return out;
}

ControlPlaneStatus storageStatus(std::string baseUrl, std::string deviceId, std::string token,
                                 std::shared_ptr<net::Client> client, hosted::AuthLatch& latch,
                                 std::string internetSubdomain) {
  return ControlPlaneStatus(
      {std::move(baseUrl), std::move(deviceId), std::move(token), std::move(client)},
      {"storage-status", "status: HTTP", &latch},
      [subdomain = std::move(internetSubdomain)](const StatusUpdate& u) { return statusBody(u, subdomain); });
}

}  // namespace cv::storage
