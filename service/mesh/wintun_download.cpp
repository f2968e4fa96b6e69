/*
 * Fetches a URL with a size cap and hands back status and body; an HTTP error status is still a
 * reply, which ensureWintun() judges.
 */
#include "service/mesh/wintun_download.hpp"

#include "net/client.hpp"

namespace cv::mesh {

Result<WintunSeams::Reply> downloadWintun(const Context& ctx, const std::string& url) {
  net::Client client;
  net::ClientRequest req;
  req.url = url;
  auto reply = client.fetch(ctx, std::move(req), kWintunMaxDownload);
  if (!reply) return fail(reply.error());
  return WintunSeams::Reply{reply->status, std::move(reply->body)};
}

}  // namespace cv::mesh
