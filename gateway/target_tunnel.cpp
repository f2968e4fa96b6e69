/*
 * Builds a routing candidate whose send function turns a path and a body into a JSON POST and
 * hands it to a device's round tripper.
 */
#include "gateway/target_tunnel.hpp"

namespace cv::gateway {

Candidate tunnelCandidate(const std::string& deviceId, std::shared_ptr<RoundTripper> tripper, const std::string& model) {
  Candidate c;
  c.name = "local:" + deviceId + " (tunnel)";
  c.model = model;
  // The closure shares ownership of the tripper, and it ignores the last argument, so no
  // Authorization header is set here.
  c.send = [tripper = std::move(tripper)](const Context& ctx, const std::string& path, const std::string& body,
                                         const std::string&) -> Result<std::unique_ptr<net::Response>> {
    net::ClientRequest req;
    req.method = "POST";
    req.url = "http://device" + path;
    req.headers.set("Content-Type", "application/json");
    req.body = body;
    return tripper->roundTrip(ctx, std::move(req));
  };
  return c;
}

}  // namespace cv::gateway
