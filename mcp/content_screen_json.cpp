#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "guardrails/patterns.hpp"
#include "mcp/content_screen.hpp"

namespace cv::mcp {
namespace {

enum class Walk { Kept, Rewritten, Blocked, Unencodable };

// Iterative, so a deeply nested value cannot exhaust the stack.
Walk scrubStrings(const guardrails::Guardrails& g, Json& root) {
  Walk outcome = Walk::Kept;
  std::vector<Json*> pending{&root};
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      const std::string& text = v->get_ref<const std::string&>();
      auto scrubbed = guardrails::scrubContent(g, text);
      if (scrubbed.blocked) return Walk::Blocked;
      if (scrubbed.text != text) {
        if (!validUtf8(scrubbed.text)) outcome = Walk::Unencodable;
        else if (outcome == Walk::Kept) outcome = Walk::Rewritten;
        *v = std::move(scrubbed.text);
      }
    } else if (v->is_object() || v->is_array()) {
      for (auto& child : *v) pending.push_back(&child);
    }
  }
  return outcome;
}

}  // namespace

ScreenedJson screenJson(const guardrails::Guardrails* g, std::string_view json) {
  ScreenedJson out{std::string(json), false};
  if (!g || !g->patternChecks() || json.empty()) return out;
  auto parsed = parseJson(json);
  if (!parsed) return out;
  switch (scrubStrings(*g, *parsed)) {
    case Walk::Blocked:
    case Walk::Unencodable:
      out.blocked = true;
      return out;
    case Walk::Rewritten:
    case Walk::Kept:
      break;
  }
  std::string encoded = jsonCompact(*parsed);
  if (encoded != json) out.json = std::move(encoded);
  return out;
}

}  // namespace cv::mcp
