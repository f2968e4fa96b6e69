#include "ai/status_reporter.hpp"

#include <fmt/core.h>

#include "ai/server_json.hpp"
#include "net/url.hpp"

namespace cv::ai {

ControlPlaneStatus::ControlPlaneStatus(std::string baseURL, std::string deviceId, std::string token,
                                       std::shared_ptr<net::Client> client)
    : baseURL_(std::move(baseURL)), deviceId_(std::move(deviceId)), token_(std::move(token)), client_(std::move(client)) {
  if (!client_) {
    net::ClientOptions co;
    co.timeout = kTimeout;
    client_ = std::make_shared<net::Client>(co);
  }
}

Status ControlPlaneStatus::report(const Context& ctx, const StatusUpdate& update) {
  net::ClientRequest req;
  req.method = "PATCH";
  auto url = net::joinUrl(baseURL_, "/api/devices/" + net::encodePathSegment(deviceId_) + "/ai-status");
  if (!url) return fail(url.error());
  req.url = std::move(*url);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", "Bearer " + token_);
  req.body = statusUpdateJson(update);
  auto res = client_->fetch(ctx, req);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(fmt::format("ai-status HTTP {}: {}", res->status, res->body));
  return ok();
}

}  // namespace cv::ai
