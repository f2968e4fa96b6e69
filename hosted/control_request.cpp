/*
 * Builds an authorized control-server request without sending it; a base URL and path that cannot
 * be joined are reported here, before any network call.
 */
#include "hosted/control_request.hpp"

#include "net/url.hpp"

namespace cv::hosted {

Result<net::ClientRequest> controlRequest(std::string method, const std::string& baseUrl, std::string_view apiPath,
                                          const std::string& token) {
  auto url = net::joinUrl(baseUrl, apiPath);
  if (!url) return fail(url.error());
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(*url);
  req.headers.set("Authorization", "Bearer " + token);
  return req;
}

}  // namespace cv::hosted
