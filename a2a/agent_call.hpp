#pragma once
// A request to an agent on behalf of a client: the agent's credentials, the client's A2A
// protocol fields, and nothing else of the client's (its token stays at the gateway).
#include <string>

#include "a2a/agent_spec.hpp"
#include "net/client.hpp"
#include "net/server.hpp"

namespace cv::a2a {

// The fields of the protocol itself that agents read from a client ("A2A-Version", which
// decides how an agent reads the call, and the extension lists); copied when present.
void copyProtocolFields(const net::Headers& client, net::Headers& out);

// Puts the agent's authentication on a request to it: authValue in authHeader
// ("Authorization" when empty), when authValue is set.
void addAgentAuth(const AgentSpec& spec, net::Headers& headers);

// `method` to the agent's URL with a JSON body, its credentials and the client's protocol
// fields.
net::ClientRequest agentRequest(const AgentSpec& spec, const net::Request& client, std::string method,
                                std::string body);

}  // namespace cv::a2a
