#pragma once
// The agent card as the gateway relays it: the places a client takes the agent's address
// from point back through the gateway, so a client that found the agent here keeps
// talking to it here (and the key checks and guardrails stay on its path).
#include <optional>
#include <string>
#include <string_view>

namespace cv::a2a {

inline constexpr std::string_view kCardPath = "/.well-known/agent-card.json";

// The card with `gatewayUrl` as its "url" (when it has one) and as the "url" of each
// JSON-RPC interface in "supportedInterfaces" and "additionalInterfaces"; interfaces of
// other bindings (REST, gRPC) are left out, since the gateway relays JSON-RPC only, and a
// "preferredTransport" becomes "JSONRPC". nullopt when the card is not a JSON object.
// In card_json.cpp.
std::optional<std::string> cardThroughGateway(std::string_view card, const std::string& gatewayUrl);

}  // namespace cv::a2a
