/*
 * Compares the models the local Ollama lists with the wanted and unwanted names, then pulls and
 * removes to close the gap. Two further calls talk to the control server: one fetches the wanted
 * models, the other reports how far a pull has come. Both build their request through
 * deviceRequest(), so the address form and the bearer token are the same for each. Nothing here
 * links the calls: the caller passes the fetched names on and turns byte counts into the reported
 * percent.
 */
#include "ai/reconcile.hpp"

#include <fmt/core.h>

#include <set>

#include "base/log.hpp"
#include "net/client.hpp"
#include "net/url.hpp"

namespace cv::ai {

int reconcileModels(const Context& ctx, const std::string& upstreamIn, const std::vector<std::string>& desired,
                    const PullProgress& progress, const std::vector<std::string>& remove, const OllamaOptions& opts) {
  if (desired.empty() && remove.empty()) return -1;
  OllamaClient client(upstreamIn.empty() ? kDefaultOllamaUpstream : upstreamIn, opts);
  auto listed = client.models(ctx);
  if (!listed) {
    CV_LOG("[ai] reconcile: list models: {}", listed.error());
    return -1;
  }
  // The names as they stood before the pulls. A model pulled further down is not added, so one
  // that was missing here is not removed in the same call.
  std::set<std::string> present;
  for (const auto& m : *listed) present.insert(m.name);

  for (const auto& model : desired) {
    if (model.empty() || present.contains(model)) continue;
    CV_LOG("[ai] pulling model {} …", model);
    auto st = client.pull(ctx, model, [&](int64_t completed, int64_t total) {
      if (progress) progress(model, completed, total);
    });
    if (!st) {
      CV_LOG("[ai] pull {} failed: {}", model, st.error());
      continue;
    }
    CV_LOG("[ai] pulled model {}", model);
    // Marks the model as finished even if the pull itself never gave a count; 1 of 1 reads as 100
    // percent.
    if (progress) progress(model, 1, 1);
  }

  int removed = 0;
  for (const auto& model : remove) {
    if (model.empty() || !present.contains(model)) continue;
    CV_LOG("[ai] removing model {} …", model);
    if (auto st = client.remove(ctx, model); !st) {
      CV_LOG("[ai] remove {} failed: {}", model, st.error());
      continue;
    }
    CV_LOG("[ai] removed model {}", model);
    ++removed;
  }
  // A fresh listing is needed only after a removal. With three models, one pulled and one removed,
  // the result is 3; if this second listing fails, the result is -1, just as when nothing was
  // removed.
  if (removed == 0) return -1;
  auto after = client.models(ctx);
  return after ? static_cast<int>(after->size()) : -1;
}

namespace {

net::ClientRequest deviceRequest(std::string method, const std::string& baseURL, const std::string& deviceId,
                                 const std::string& suffix, const std::string& token) {
  net::ClientRequest req;
  req.method = std::move(method);
  // The id is encoded as a single path segment, so a slash inside it cannot change which route is
  // called.
  req.url = net::joinUrlOrBase(baseURL, "/api/devices/" + net::encodePathSegment(deviceId) + suffix);
  req.headers.set("Authorization", "Bearer " + token);
  return req;
}

}  // namespace

Result<DesiredModels> fetchDesiredModels(const Context& ctx, const std::string& baseURL, const std::string& deviceId,
                                         const std::string& token) {
  net::ClientOptions co;
  co.timeout = std::chrono::seconds(10);
  net::Client client(co);
  auto res = client.fetch(ctx, deviceRequest("GET", baseURL, deviceId, "/ai-desired", token));
  if (!res) return fail(res.error());
  // Only 200 counts as success; another 2xx status is reported as an error too.
  if (res->status != 200) return fail(fmt::format("ai-desired HTTP {}", res->status));
  return parseDesiredModels(res->body);
}

Status reportModelPull(const Context& ctx, const std::string& baseURL, const std::string& deviceId,
                       const std::string& token, int percent, const std::string& model) {
  net::ClientOptions co;
  co.timeout = std::chrono::seconds(8);
  net::Client client(co);
  auto req = deviceRequest("PATCH", baseURL, deviceId, "/ai-model-progress", token);
  req.headers.set("Content-Type", "application/json");
  req.body = modelProgressBody(model, percent);
  auto res = client.fetch(ctx, req);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(fmt::format("ai-model-progress HTTP {}", res->status));
  return ok();
}

}  // namespace cv::ai
