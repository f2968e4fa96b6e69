/*
 * Converts tools/call params between JSON text and a name plus arguments, which stay compact JSON
 * text so they can be screened and sent on without a typed model.
 */
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "mcp/tool_call_params.hpp"

namespace cv::mcp {

std::optional<ToolCallParams> parseToolCallParams(const std::string& params) {
  if (params.empty()) return std::nullopt;
  auto parsed = parseJson(params);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto name = parsed->find("name");
  if (name == parsed->end() || !name->is_string()) return std::nullopt;
  ToolCallParams out;
  out.name = name->get<std::string>();
  auto args = parsed->find("arguments");
  // An explicit null counts as absent, so encoding leaves the member out.
  if (args != parsed->end() && !args->is_null()) out.arguments = jsonCompact(*args);
  return out;
}

std::string encodeToolCallParams(const ToolCallParams& p) {
  OrderedJson out = OrderedJson::object();
  out["name"] = p.name;
  // Parsed back so that it nests as JSON and not as a quoted string.
  if (!p.arguments.empty()) out["arguments"] = OrderedJson::parse(p.arguments, nullptr, false);
  return jsonCompact(out);
}

}  // namespace cv::mcp
