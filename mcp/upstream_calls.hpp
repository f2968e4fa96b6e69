#pragma once
// What a session asks of all its upstreams: the initialize handshake, list aggregation,
// broadcast and notifications.
#include <string>
#include <vector>

#include "mcp/core.hpp"

namespace cv::mcp {

// Initializes every upstream at once (each under its deadline) and returns those that
// answered; one that failed in transport is logged and closed.
std::vector<UpstreamPtr> initializeUpstreams(Core& core, const Context& ctx, std::vector<UpstreamPtr> upstreams);

// `request` (its method and params) to every upstream at once with fresh ids; the lists
// under `member` of the results joined: {"<member>": [...]}.
Message aggregateList(Core& core, const Context& ctx, const Session& s, const Message& request,
                      const std::string& member);

// Tries the upstreams one after another; the first answer without an error wins, else the
// last error answer, else -32601 "no upstream served <method>". Answered with the request's id.
Message broadcast(Core& core, const Context& ctx, const Session& s, const Message& request);

// The notification to every upstream; failures are ignored.
void notifyAll(const Context& ctx, const Session& s, const Message& note);

// An answer fit to hand to a client: an empty one (an upstream's 202) becomes
// -32603 "upstream error: empty response".
Message nonEmptyAnswer(Message answer);

}  // namespace cv::mcp
