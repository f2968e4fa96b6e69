#pragma once
// tools/call: the caller's key scope, content screening of the arguments and the result,
// the call to the owning upstream, and one usage record per call.
#include "hosted/key_scope.hpp"
#include "mcp/core.hpp"

namespace cv::mcp {

Message callTool(Core& core, const Context& ctx, const Session& s, const hosted::KeyScope* scope, const Message& req);

}  // namespace cv::mcp
