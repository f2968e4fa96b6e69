/*
 * Reads one upstream's tools/list result, drops entries that have no usable name or fall outside
 * the key's scope, and puts the exposed name into each tool that remains. Each tool is kept as its
 * own JSON text, which toolListResult joins into one array without parsing it again.
 */
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "mcp/tool_catalogue.hpp"

namespace cv::mcp {
namespace {

std::optional<std::string> exposedName(const ToolSource& source, const std::string& tool) {
  if (!source.tunnel) return source.server + std::string(kToolSeparator) + tool;
  auto sep = tool.find(kToolSeparator);
  // With local names {fs}, fs__read stays and web__get is dropped; a name without a server part,
  // such as plain, is not checked.
  if (!source.localNames.empty() && sep != std::string::npos && sep > 0 &&
      !source.localNames.contains(tool.substr(0, sep)))
    return std::nullopt;
  return tool;
}

}  // namespace

std::vector<ListedTool> exposeTools(const ToolSource& source, const std::string& result, const hosted::KeyScope* scope) {
  auto parsed = parseJson(result);
  if (!parsed || !parsed->is_object()) return {};
  auto tools = parsed->find("tools");
  if (tools == parsed->end() || !tools->is_array()) return {};
  std::vector<ListedTool> out;
  for (auto& tool : *tools) {
    if (!tool.is_object()) continue;
    auto name = tool.find("name");
    if (name == tool.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    auto exposed = exposedName(source, name->get<std::string>());
    if (!exposed) continue;
    if (scope && !hosted::allowsEmptyMeansNone(scope->allowTools, *exposed)) continue;
    // Only the name is replaced; members such as inputSchema go on unchanged.
    tool["name"] = *exposed;
    out.push_back(ListedTool{*exposed, jsonCompact(tool)});
  }
  return out;
}

std::string toolListResult(const std::vector<ListedTool>& tools) {
  std::string out = R"({"tools":[)";
  for (size_t i = 0; i < tools.size(); ++i) out += (i ? "," : "") + tools[i].json;
  return out + "]}";
}

}  // namespace cv::mcp
