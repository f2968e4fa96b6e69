// JSON of the gateway-key check.
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "gateway/auth_validator.hpp"

namespace cv::gateway {
namespace {

// A list as sent: none when absent or null; a list that is not one of strings spoils the
// whole reply.
Result<hosted::ScopeList> scopeList(const Json& reply, std::string_view key) {
  const Json* v = findKey(reply, key);
  // No value here means the reply set no such list. That differs from [], which comes back as a
  // list with no names in it.
  if (!v || v->is_null()) return hosted::ScopeList();
  if (!v->is_array()) return fail("unauthorized");
  std::vector<std::string> names;
  names.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) return fail("unauthorized");
    names.push_back(item.get<std::string>());
  }
  return hosted::ScopeList(std::move(names));
}

}  // namespace

// Every failure gives the same "unauthorized", whether the body is not JSON, the user is missing
// or empty, or a list is malformed.
Result<hosted::ScopedUser> parseKeyVerifyReply(std::string_view body) {
  auto reply = parseJson(body);
  if (!reply || !reply->is_object()) return fail("unauthorized");
  const Json* userId = findKey(*reply, "user_id");
  if (!userId || !userId->is_string() || userId->get_ref<const std::string&>().empty()) return fail("unauthorized");

  hosted::KeyScope scope;
  // Pairs each key with the member of scope it fills; the pointers stay good because scope is
  // moved only after the loop.
  struct Field {
    std::string_view key;
    hosted::ScopeList* list;
  } fields[] = {{"allow_routes", &scope.allowRoutes},
                {"allow_providers", &scope.allowProviders},
                {"allow_tools", &scope.allowTools},
                {"allow_agents", &scope.allowAgents}};
  bool anyList = false;
  for (auto& f : fields) {
    auto list = scopeList(*reply, f.key);
    if (!list) return fail(list.error());
    anyList = anyList || list->has_value();
    *f.list = std::move(*list);
  }
  hosted::ScopedUser user{userId->get<std::string>(), std::nullopt};
  // {"user_id":"u1"} leaves the user without a scope. With "allow_tools":[] added, the scope is
  // set, allowTools holds an empty list and the other three have no value.
  if (anyList) user.scope = std::move(scope);
  return user;
}

}  // namespace cv::gateway
