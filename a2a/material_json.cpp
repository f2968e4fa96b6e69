/*
 * Turns the agent material's JSON into agent specs and optional gateway-wide guardrails. A member
 * of the wrong type fails the whole document, while an agent without a name or with an unsendable
 * auth header is left out and the others are kept. Absent and null members are treated alike, as
 * not given.
 */
#include <nlohmann/json.hpp>

#include <cctype>

#include "a2a/agent_spec.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace cv::a2a {
namespace {

// The characters HTTP allows in a field name. The cast is needed because std::isalnum is undefined
// for negative values, which a plain char above 127 can have.
bool tokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether the agent's auth header goes out as written: a field name of token characters
// and a value without line breaks or NUL.
bool sendableAuth(const AgentSpec& spec) {
  // An empty header name passes, as the loop has nothing to check.
  for (char c : spec.authHeader)
    if (!tokenChar(c)) return false;
  // The explicit length 3 keeps the NUL in the set; a view made from the bare literal would stop
  // in front of it.
  return spec.authValue.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// Absent and null both give "", so a caller cannot tell them from an empty string.
Result<std::string> optionalString(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(fmt::format("{}: not a string", key));
  return it->get<std::string>();
}

Result<AgentSpec> specFromJson(const Json& j) {
  if (!j.is_object()) return fail("not an object");
  AgentSpec spec;
  std::pair<const char*, std::string*> fields[] = {{"name", &spec.name},         {"url", &spec.url},
                                                   {"auth_header", &spec.authHeader}, {"auth_value", &spec.authValue},
                                                   {"location", &spec.location}, {"device_id", &spec.deviceId}};
  for (auto& [key, out] : fields) {
    auto v = optionalString(j, key);
    if (!v) return fail(v.error());
    *out = std::move(*v);
  }
  if (auto g = j.find("guardrails"); g != j.end() && !g->is_null()) {
    auto parsed = guardrails::guardrailsFromJson(*g);
    if (!parsed) return failWrap("guardrails", parsed.error());
    spec.guardrails = std::move(*parsed);
  }
  return spec;
}

}  // namespace

// One malformed entry spoils the whole list: {"agents":[7]} fails with "not an object" and returns
// no agents at all.
Result<AgentMaterial> parseAgentMaterial(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("agent material: not a JSON object");
  AgentMaterial out;
  if (auto agents = doc->find("agents"); agents != doc->end() && !agents->is_null()) {
    if (!agents->is_array()) return fail("agent material: agents: not a list");
    for (const auto& item : *agents) {
      auto spec = specFromJson(item);
      if (!spec) return failWrap("agent material: agent", spec.error());
      if (spec->name.empty()) continue;
      if (!sendableAuth(*spec)) {
        // Names the agent, quoted, but keeps the auth value out of the log.
        CV_LOG("[a2a-gateway] agent {} dropped: its auth header cannot be sent as given", goQuote(spec->name));
        continue;
      }
      out.agents.push_back(std::move(*spec));
    }
  }
  if (auto g = doc->find("guardrails"); g != doc->end() && !g->is_null()) {
    auto parsed = guardrails::guardrailsFromJson(*g);
    if (!parsed) return failWrap("agent material: guardrails", parsed.error());
    out.guardrails = std::move(*parsed);
  }
  return out;
}

}  // namespace cv::a2a
