/*
 * Builds a session's merged tool list and maps an exposed name back to an upstream. listTools asks
 * the upstreams through fanOut, flattens their tools in upstream order and records who listed each
 * name. resolveTool consults that record first and otherwise reads the name itself, so calls can
 * be routed before any listing.
 */
#include "mcp/tool_catalogue.hpp"

#include "mcp/fan_out.hpp"

namespace cv::mcp {

Message listTools(Core& core, const Context& ctx, Session& s, const hosted::KeyScope* scope, const std::string& id) {
  auto ups = s.upstreams();  // in name order
  const auto& t = core.cfg.timings;
  auto listed = fanOut<std::vector<ListedTool>>(ups.size(), [&](size_t i) -> std::vector<ListedTool> {
    auto [localNames, tunnel] = ups[i]->passthrough();
    Context limited = ctx.withTimeout(tunnel ? t.tunnelToolListDeadline : t.toolListDeadline, core.clock);
    auto answer = ups[i]->rpc(limited, request(core.nextRequestId(), "tools/list"));
    if (!answer || answer->error || answer->result.empty()) return {};
    return exposeTools(ToolSource{ups[i]->name(), tunnel, std::move(localNames)}, answer->result, scope);
  });
  std::vector<ListedTool> all;
  Session::ToolOwners owners;
  for (size_t i = 0; i < ups.size(); ++i) {
    for (auto& tool : listed[i]) {
      // If two upstreams expose the same name, both entries stay in the list and the later
      // upstream becomes the owner.
      owners[tool.exposedName] = ups[i]->name();
      all.push_back(std::move(tool));
    }
  }
  s.setToolOwners(std::move(owners));
  return resultAnswer(id, toolListResult(all));
}

std::optional<ResolvedTool> resolveTool(const Session& s, const std::string& exposed) {
  if (auto owner = s.toolOwner(exposed)) {
    std::string prefix = *owner + std::string(kToolSeparator);
    // With owner b, b__y__z becomes y__z; a passthrough name without the prefix is kept whole.
    return ResolvedTool{*owner, exposed.starts_with(prefix) ? exposed.substr(prefix.size()) : exposed};
  }
  auto sep = exposed.find(kToolSeparator);
  if (sep != std::string::npos && sep > 0) {
    std::string server = exposed.substr(0, sep);
    if (s.upstream(server)) return ResolvedTool{server, exposed.substr(sep + kToolSeparator.size())};
  }
  auto ups = s.upstreams();
  if (ups.size() == 1) return ResolvedTool{ups[0]->name(), exposed};
  return std::nullopt;
}

}  // namespace cv::mcp
