/*
 * Reads the control server's material reply into a Material. parseMaterial walks the server list
 * through readSpec and then reads the gateway-wide guardrails with the same helper that reads each
 * server's own. Errors travel up as results, each layer adding its context, and the first one ends
 * the parse, so a caller gets a whole Material or none.
 */
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "mcp/server_spec.hpp"

namespace cv::mcp {
namespace {

// Leaves out untouched when the member is missing or null, so the field keeps its default.
Status readString(const Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return ok();
  if (!it->is_string()) return fail(std::string("\"") + key + "\" is not a string");
  out = it->get<std::string>();
  return ok();
}

// Absent or null guardrails give a null pointer and not an error; a value that does not convert
// fails.
Result<std::shared_ptr<const guardrails::Guardrails>> readGuardrails(const Json& object) {
  auto it = object.find("guardrails");
  if (it == object.end() || it->is_null()) return std::shared_ptr<const guardrails::Guardrails>();
  auto g = guardrails::guardrailsFromJson(*it);
  if (!g) return failWrap("\"guardrails\"", g.error());
  return std::make_shared<const guardrails::Guardrails>(std::move(*g));
}

Result<ServerSpec> readSpec(const Json& j) {
  if (!j.is_object()) return fail("server is not an object");
  ServerSpec s;
  // Each key is paired with a pointer to the field it fills, so a new string member needs only one
  // more pair. The pointers refer to the local s and are used only inside this loop.
  for (auto [key, field] : {std::pair{"name", &s.name}, {"transport", &s.transport}, {"url", &s.url},
                            {"command", &s.command}, {"auth_header", &s.authHeader},
                            {"auth_value", &s.authValue}, {"location", &s.location}, {"device_id", &s.deviceId}}) {
    if (auto st = readString(j, key, *field); !st) return fail(st.error());
  }
  if (auto args = j.find("args"); args != j.end() && !args->is_null()) {
    if (!args->is_array()) return fail("\"args\" is not a list");
    for (const auto& a : *args) {
      if (!a.is_string()) return fail("\"args\" holds a value that is not a string");
      s.args.push_back(a.get<std::string>());
    }
  }
  auto g = readGuardrails(j);
  if (!g) return fail(g.error());
  s.guardrails = std::move(*g);
  return s;
}

}  // namespace

Result<Material> parseMaterial(std::string_view body) {
  // Checked before parsing, so an oversized reply costs no parse. A body of exactly 1048576 bytes
  // still passes.
  if (body.size() > kMaterialLimit) return fail("mcp material: reply too large");
  auto parsed = parseJson(body);
  if (!parsed) return failWrap("mcp material", parsed.error());
  if (!parsed->is_object()) return fail("mcp material: not an object");
  Material m;
  if (auto servers = parsed->find("servers"); servers != parsed->end() && !servers->is_null()) {
    if (!servers->is_array()) return fail("mcp material: \"servers\" is not a list");
    for (const auto& item : *servers) {
      auto spec = readSpec(item);
      if (!spec) return failWrap("mcp material", spec.error());
      // The name is looked at only after readSpec succeeds, so a nameless server with a member of
      // the wrong type still fails the reply.
      if (!spec->name.empty()) m.servers.push_back(std::move(*spec));
    }
  }
  auto g = readGuardrails(*parsed);
  if (!g) return failWrap("mcp material", g.error());
  m.guardrails = std::move(*g);
  return m;
}

}  // namespace cv::mcp
