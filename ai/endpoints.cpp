/*
 * Asks the configured ports one after another, through one shared client, whether they serve a
 * model list, and returns those that do in port order. Each port costs between one and four
 * requests.
 */
#include "ai/endpoints.hpp"

#include <fmt/core.h>

#include "ai/ollama_json.hpp"
#include "net/client.hpp"

namespace cv::ai {
namespace {

bool answers200(const Context& ctx, net::Client& client, const std::string& url, std::string* body = nullptr) {
  net::ClientRequest req;
  req.url = url;
  auto res = client.fetch(ctx, req, 1 << 20);
  if (!res || res->status != 200) return false;
  if (body) *body = std::move(res->body);
  return true;
}

}  // namespace

std::vector<DetectedEndpoint> detectEndpoints(const Context& ctx, const EndpointProbeOptions& opts) {
  net::ClientOptions co;
  co.timeout = opts.timeout;
  co.maxRedirects = 0;
  net::Client client(co);
  std::vector<DetectedEndpoint> found;
  for (int port : opts.ports) {
    // A cancelled context ends the scan but keeps what was found so far.
    if (ctx.done()) break;
    std::string base = fmt::format("http://{}:{}", opts.host, port);
    std::string body;
    // A web page sent with 200 fails the parse and is passed over; an empty "data" list still
    // counts.
    if (!answers200(ctx, client, base + "/v1/models", &body) || !parseOpenAIModels(body)) continue;
    std::string product = "OpenAI-compatible server";
    if (answers200(ctx, client, base + "/api/v0/models")) product = "LM Studio";
    else if (answers200(ctx, client, base + "/props")) product = "llama.cpp";
    else if (answers200(ctx, client, base + "/readyz")) product = "LocalAI";
    found.push_back({base, port, product});
  }
  return found;
}

}  // namespace cv::ai
