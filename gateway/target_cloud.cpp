/*
 * Builds the client options, URLs and headers for calls to cloud providers and wraps them in a
 * Candidate. Both closures of the candidate go through cloudUrl() and cloudFields(), so an attempt
 * has the same target and key whether the client or an event loop sends it. The closures own
 * copies of the config and model and share the client, so they stay valid after cloudCandidate()
 * returns.
 */
#include "gateway/target_cloud.hpp"

#include "base/text.hpp"
#include "net/http.hpp"
#include "net/url.hpp"

namespace cv::gateway {
namespace {

bool isAzure(const CloudConfig& cfg) { return cfg.pathStyle == "azure"; }

// What every attempt at a provider sends: the JSON type and the key in the provider's style.
net::Headers cloudFields(const CloudConfig& cfg) {
  net::Headers fields;
  fields.set("Content-Type", "application/json");
  // Any other style, the empty one included, sends a bearer token.
  if (cfg.authStyle == "api_key_header") fields.set("api-key", cfg.key);
  else fields.set("Authorization", "Bearer " + cfg.key);
  return fields;
}

}  // namespace

net::ClientOptions cloudClientOptions(net::ClientOptions base) {
  base.tlsHandshakeTimeout = kCloudHandshakeTimeout;
  base.timeout = Duration::zero();
  base.proxyUrl.clear();
  // A pin in `base` would tie this client to one certificate, though it is shared by all
  // providers.
  base.pinnedSha256.clear();
  return base;
}

Status checkDeploymentName(std::string_view model) {
  auto refuse = [&](std::string_view why) {
    return fail("model " + goQuote(model) + " cannot name an Azure deployment: " + std::string(why));
  };
  if (model.empty()) return refuse("it is empty");
  if (hasControlChars(model)) return refuse("it holds a control character");
  // The match is anywhere in the name: "a..b" is refused, while the single dot in "m-4.1" passes.
  for (std::string_view bad : {"/", "?", "#", ".."})
    if (model.find(bad) != std::string_view::npos) return refuse("it holds " + goQuote(bad));
  return ok();
}

Result<std::string> cloudUrl(const CloudConfig& cfg, const std::string& model, const std::string& path) {
  if (isAzure(cfg)) {
    if (auto st = checkDeploymentName(model); !st) return fail(st.error());
    std::string url = cfg.baseUrl + "/openai/deployments/" + net::encodePathSegment(model) + "/chat/completions";
    if (!cfg.apiVersion.empty()) url += "?api-version=" + net::urlEncodeQueryValue(cfg.apiVersion);
    return url;
  }
  std::string_view rest = path;
  if (startsWith(rest, "/v1")) rest.remove_prefix(3);
  return cfg.baseUrl + std::string(rest);
}

Result<Candidate> cloudCandidate(const std::string& provider, const CloudConfig& cfg, const std::string& model,
                                 std::shared_ptr<net::Client> client) {
  // Checking here as well as in cloudUrl() reports a bad name when the candidate is built, before
  // an attempt is made.
  if (isAzure(cfg))
    if (auto st = checkDeploymentName(model); !st) return fail(st.error());
  Candidate c;
  c.name = provider;
  c.model = model;
  c.send = [cfg, model, client](const Context& ctx, const std::string& path, const std::string& body,
                                const std::string&) -> Result<std::unique_ptr<net::Response>> {
    auto url = cloudUrl(cfg, model, path);
    if (!url) return fail(url.error());
    net::ClientRequest req;
    req.method = "POST";
    req.url = std::move(*url);
    req.headers = cloudFields(cfg);
    req.body = body;
    return client->send(ctx, std::move(req));
  };
  c.wire = [cfg, model, client](const std::string& path) -> std::optional<WireAttempt> {
    auto url = cloudUrl(cfg, model, path);
    // A WireForm has no way to return an error; the text of this one comes out through `send`.
    if (!url) return std::nullopt;
    return wireAttempt(*url, *client, cloudFields(cfg));
  };
  return c;
}

}  // namespace cv::gateway
