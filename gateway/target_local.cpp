/*
 * Builds the Candidate for a model on a node server, reached at its mesh URL or, on this device,
 * over loopback. Both closures work out the address with localBaseUrl() on each attempt and send
 * the device token from their own copy of the identity.
 */
#include "gateway/target_local.hpp"

#include "base/text.hpp"
#include "net/url.hpp"

namespace cv::gateway {

Result<std::string> localBaseUrl(const AIServerTarget& server, const std::string& ownDeviceId) {
  // Another device's URL is returned unparsed, so a malformed one is not reported here.
  if (server.deviceId != ownDeviceId) return server.meshUrl;
  auto url = net::Url::parse(server.meshUrl);
  if (!url) return fail(Error::withCause("bad mesh_url " + goQuote(server.meshUrl) + ": " + url.error().message(), url.error()));
  return "https://127.0.0.1:" + std::to_string(url->port);
}

Candidate localCandidate(const AIServerTarget& server, const std::string& model, std::shared_ptr<net::Client> client,
                         const LocalIdentity& self) {
  Candidate c;
  c.name = "local:" + server.deviceName;
  c.model = model;
  // The caller's token is left unnamed because it is not forwarded. A bad mesh URL fails the
  // attempt, since localCandidate() itself cannot return an error.
  c.send = [server, client, self](const Context& ctx, const std::string& path,
                                                       const std::string& body,
                                                       const std::string&) -> Result<std::unique_ptr<net::Response>> {
    auto base = localBaseUrl(server, self.deviceId);
    if (!base) return fail(base.error());
    net::ClientRequest req;
    req.method = "POST";
    req.url = *base + path;
    req.headers.set("Content-Type", "application/json");
    req.headers.set("Authorization", "Bearer " + self.deviceToken);
    req.body = body;
    return client->send(ctx, std::move(req));
  };
  c.wire = [server, client, self](const std::string& path) -> std::optional<WireAttempt> {
    auto base = localBaseUrl(server, self.deviceId);
    if (!base) return std::nullopt;
    net::Headers fields;
    fields.set("Content-Type", "application/json");
    fields.set("Authorization", "Bearer " + self.deviceToken);
    return wireAttempt(*base + path, *client, std::move(fields));
  };
  return c;
}

}  // namespace cv::gateway
