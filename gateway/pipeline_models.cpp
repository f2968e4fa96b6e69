// The model list and what the server reads from the router: providers, AI servers and the
// stores' refresh loops.
#include <nlohmann/json.hpp>

#include <set>

#include "gateway/pipeline.hpp"
#include "hosted/reply.hpp"

namespace cv::gateway {

std::vector<std::string> InferencePipeline::providers() { return router_->keys().providers(); }

int InferencePipeline::localServers() { return static_cast<int>(router_->targets().count()); }

std::vector<RefreshLoop> InferencePipeline::refreshLoops() {
  auto router = router_;
  return {
      {"targets", [router](const Context& ctx) { router->runTargetRefresh(ctx); }},
      {"keys", [router](const Context& ctx) { router->runKeyRefresh(ctx); }},
      {"routes", [router](const Context& ctx) { router->runRouteRefresh(ctx); }},
  };
}

// "auto", the route names, the models of the AI servers in list order, then one
// "<provider>/…" entry per cloud provider with a key. The same list for every caller.
void InferencePipeline::handleModels(net::Request& req, net::ResponseWriter& w) {
  if (req.method != "GET") return hosted::methodNotAllowed(req, w);
  OrderedJson data = OrderedJson::array();
  std::set<std::string> listed;
  auto add = [&](const std::string& id, const std::string& owner, bool once) {
    if (once && !listed.insert(id).second) return;
    data.push_back(OrderedJson{{"id", id}, {"object", "model"}, {"owned_by", owner}});
  };
  add("auto", "corvane", true);
  for (const auto& name : router_->routes().names()) add(name, "corvane (route)", true);
  for (const auto& server : router_->targets().snapshot())
    for (const auto& m : server.models) add(m.name, "local:" + server.deviceName, true);
  for (const auto& provider : router_->keys().providers())
    add(provider + "/…", provider + " (any model, key injected)", false);
  hosted::writeJSON(w, 200, OrderedJson{{"object", "list"}, {"data", std::move(data)}});
}

}  // namespace cv::gateway
