/*
 * Parses a JSON text, screens the tree in place and encodes it again only when a string changed.
 */
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "guardrails/payload.hpp"
#include "mcp/content_screen.hpp"

namespace cv::mcp {

ScreenedJson screenJson(const guardrails::Guardrails* g, std::string_view json) {
  ScreenedJson out{std::string(json), false};
  if (!g || !g->patternChecks() || json.empty()) return out;
  auto parsed = parseJson(json);
  if (!parsed) return out;
  auto screened = guardrails::screenPayload(*g, *parsed);
  if (screened.blocked) {
    out.blocked = true;
    // json still holds the blocked original here, so callers must look at blocked first.
    return out;
  }
  if (!screened.changed) return out;
  out.json = jsonCompact(*parsed);
  return out;
}

}  // namespace cv::mcp
