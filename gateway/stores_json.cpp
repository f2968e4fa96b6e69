/*
 * Turns the control server's three JSON replies into the records the routing stores hold. Each
 * public parser first reads the body as one object under the size limit, then walks its entries
 * through the helpers above it, which check the JSON type before they read fields. Parsing is all
 * or nothing: one bad entry fails the whole reply, and the result is built in a local value, so a
 * caller never sees half of it. An absent top-level section is not an error and leaves its part of
 * the result empty.
 */
#include "gateway/stores_json.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "gateway/route_json_fields.hpp"

namespace cv::gateway {
namespace {

// Errors gain context on the way up: a bad size is wrapped as "model" here, then as "server" by
// serverFromJson.
Result<ai::ModelInfo> modelFromJson(const Json& v) {
  if (!v.is_object()) return fail("model: want an object");
  ai::ModelInfo m;
  // Pairs each JSON key with the member it fills, so a new text field needs one more pair. The
  // first pair is spelled out so that the list's element type can be deduced.
  for (auto [key, field] : {std::pair{"name", &m.name}, {"family", &m.family}, {"parameter_size", &m.parameterSize},
                            {"quantization", &m.quantization}})
    if (auto st = readString(v, key, *field); !st) return failWrap("model", st.error());
  if (auto st = readInt(v, "size", m.size); !st) return failWrap("model", st.error());
  return m;
}

// A server without a "models" key is kept with an empty model list; a "models" value that is not a
// list fails it.
Result<AIServerTarget> serverFromJson(const Json& v) {
  if (!v.is_object()) return fail("server: want an object");
  AIServerTarget s;
  for (auto [key, field] : {std::pair{"device_id", &s.deviceId}, {"device_name", &s.deviceName},
                            {"backend", &s.backend}, {"mesh_url", &s.meshUrl}, {"cert_sha256", &s.certSha256}})
    if (auto st = readString(v, key, *field); !st) return failWrap("server", st.error());
  if (const Json* models = member(v, "models")) {
    if (!models->is_array()) return fail("server: models: want a list");
    for (const auto& item : *models) {
      auto m = modelFromJson(item);
      // One bad model rejects its server, and through parseServers the whole reply.
      if (!m) return failWrap("server", m.error());
      s.models.push_back(std::move(*m));
    }
  }
  return s;
}

// Its errors carry no prefix of their own, because parseKeyMaterial adds the provider's name.
Result<CloudConfig> cloudFromJson(const Json& v) {
  if (!v.is_object()) return fail("want an object");
  CloudConfig c;
  for (auto [key, field] : {std::pair{"key", &c.key}, {"base_url", &c.baseUrl}, {"auth_style", &c.authStyle},
                            {"path_style", &c.pathStyle}, {"api_version", &c.apiVersion}})
    if (auto st = readString(v, key, *field); !st) return fail(st.error());
  return c;
}

}  // namespace

Result<std::vector<AIServerTarget>> parseServers(std::string_view body) {
  auto doc = parseObject(body, kRouteJsonLimit);
  if (!doc) return fail(doc.error());
  std::vector<AIServerTarget> out;
  const Json* servers = member(*doc, "servers");
  // No "servers" key gives an empty list and counts as success, so a refresh will then clear the
  // old servers.
  if (!servers) return out;
  if (!servers->is_array()) return fail("servers: want a list");
  for (const auto& item : *servers) {
    auto s = serverFromJson(item);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::map<std::string, CloudConfig>> parseKeyMaterial(std::string_view body) {
  auto doc = parseObject(body, kRouteJsonLimit);
  if (!doc) return fail(doc.error());
  std::map<std::string, CloudConfig> out;
  const Json* providers = member(*doc, "providers");
  if (!providers) return out;
  if (!providers->is_object()) return fail("providers: want an object");
  for (const auto& [name, value] : providers->items()) {
    auto c = cloudFromJson(value);
    // Quoting the name keeps an odd or empty provider name visible in the error.
    if (!c) return failWrap("provider " + goQuote(name), c.error());
    out.emplace(name, std::move(*c));
  }
  return out;
}

// Reads the four sections in turn and stops at the first bad one, so the routes, default,
// guardrails and cache of a result come from one valid reply.
Result<RouteMaterial> parseRouteMaterial(std::string_view body) {
  auto doc = parseObject(body, kRouteJsonLimit);
  if (!doc) return fail(doc.error());
  RouteMaterial m;
  if (const Json* routes = member(*doc, "routes")) {
    auto parsed = namedRoutesFromJson(*routes);
    if (!parsed) return fail(parsed.error());
    m.routes = std::move(*parsed);
  }
  if (auto st = readString(*doc, "default", m.defaultRoute); !st) return fail(st.error());
  // Called even when the reply has no guardrails, so the helper must accept a null pointer.
  auto guards = routeGuardrailsFromJson(member(*doc, "guardrails"));
  if (!guards) return fail(guards.error());
  m.guardrails = std::move(*guards);
  // m.cache stays unset without a "cache" key; the values are stored as sent, and
  // RouteStore::refresh decides whether they turn the cache on.
  if (const Json* cache = member(*doc, "cache")) {
    if (!cache->is_object()) return fail("cache: want an object");
    CacheConfig c;
    if (auto st = readBool(*cache, "enabled", c.enabled); !st) return failWrap("cache", st.error());
    if (auto st = readInt(*cache, "ttl_sec", c.ttlSec); !st) return failWrap("cache", st.error());
    m.cache = c;
  }
  return m;
}

}  // namespace cv::gateway
