#pragma once
// A session's tool catalogue: every upstream's tools under the name server + "__" + tool
// (a remote gateway's tools under the names it gave them), filtered by the caller's key,
// and the way back from an exposed name to its server.
#include <optional>
#include <string>

#include "hosted/key_scope.hpp"
#include "mcp/core.hpp"

namespace cv::mcp {

inline constexpr std::string_view kToolSeparator = "__";

// tools/list: every upstream at once, each under its deadline; an upstream that fails or
// answers with anything but a list of tools contributes nothing. Upstreams in name order,
// tools in their order. Replaces the session's tool-owner map.
Message listTools(Core& core, const Context& ctx, Session& s, const hosted::KeyScope* scope, const std::string& id);

struct ResolvedTool {
  std::string server;
  std::string tool;  // the name the upstream knows
};

// The owner the last listing recorded; else the server before the first "__" when the
// session has it; else the only upstream with the whole name; else none.
std::optional<ResolvedTool> resolveTool(const Session& s, const std::string& exposed);

// The tools of one upstream's tools/list result, renamed and filtered, as compact JSON
// objects with their exposed names. In tool_list_json.cpp.
struct ListedTool {
  std::string exposedName;
  std::string json;
};
struct ToolSource {
  std::string server;
  bool tunnel = false;
  std::set<std::string> localNames;  // for a tunnel upstream: the names it may list
};
std::vector<ListedTool> exposeTools(const ToolSource& source, const std::string& result, const hosted::KeyScope* scope);
// {"tools": [...]} of the listed tools in order.
std::string toolListResult(const std::vector<ListedTool>& tools);

}  // namespace cv::mcp
