/*
 * Rewrites an agent's card so that its addresses lead to the gateway. The top-level fields are
 * changed only where they exist, then both interface lists are filtered and redirected by the same
 * helper; other fields are kept.
 */
#include <nlohmann/json.hpp>

#include "a2a/card.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace cv::a2a {
namespace {

constexpr std::string_view kJsonRpc = "JSONRPC";

// The binding an interface names: "protocolBinding" in current cards, "transport" in
// older ones.
std::string bindingOf(const Json& iface) {
  std::string binding = jsonString(iface, "protocolBinding");
  if (binding.empty()) binding = jsonString(iface, "transport");
  return binding;
}

// A missing key or a value that is not an array is left as it is.
void pointInterfaces(Json& card, const char* key, const std::string& gatewayUrl) {
  auto list = card.find(key);
  if (list == card.end() || !list->is_array()) return;
  Json kept = Json::array();
  for (auto& iface : *list) {
    // Case is ignored, so "jsonrpc" is kept; an interface that names no binding is dropped. A list
    // with only gRPC entries ends up empty but stays in the card.
    if (!iface.is_object() || toLower(bindingOf(iface)) != toLower(kJsonRpc)) continue;
    iface["url"] = gatewayUrl;
    kept.push_back(std::move(iface));
  }
  *list = std::move(kept);
}

}  // namespace

std::optional<std::string> cardThroughGateway(std::string_view card, const std::string& gatewayUrl) {
  auto doc = parseJson(card);
  if (!doc || !doc->is_object()) return std::nullopt;
  if (doc->contains("url")) (*doc)["url"] = gatewayUrl;
  if (doc->contains("preferredTransport")) (*doc)["preferredTransport"] = kJsonRpc;
  pointInterfaces(*doc, "supportedInterfaces", gatewayUrl);
  pointInterfaces(*doc, "additionalInterfaces", gatewayUrl);
  return jsonCompact(*doc);
}

}  // namespace cv::a2a
