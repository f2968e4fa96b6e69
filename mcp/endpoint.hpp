#pragma once
// The "/mcp" endpoint: POST carries one JSON-RPC message, DELETE ends a session.
#include "mcp/core.hpp"
#include "net/server.hpp"

namespace cv::mcp {

void handlePost(Core& core, net::Request& req, net::ResponseWriter& w);
void handleDelete(Core& core, net::Request& req, net::ResponseWriter& w);

// The answer to `msg` of a known session (not initialize, not a notification).
Message dispatch(Core& core, const Context& ctx, Session& s, const hosted::KeyScope* scope, const Message& msg);

}  // namespace cv::mcp
