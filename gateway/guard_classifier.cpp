/*
 * Asks a model whether messages are acceptable and returns its answer as text for the guardrail
 * checks to interpret. The model's name picks the route: moderation models go to a moderations
 * endpoint, whose flagged categories are rewritten as "safe" or "unsafe" plus codes, while other
 * models are asked through the router as an ordinary chat completion and their text is returned as
 * it is. Failures to get a usable reply come back as errors, so deciding between blocking and
 * failing open is left to the caller.
 */
#include "gateway/guard_classifier.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "gateway/relay.hpp"
#include "gateway/target_cloud.hpp"
#include "guardrails/categories.hpp"

namespace cv::gateway {

using cv::guardrails::ModMsg;

namespace {

constexpr std::string_view kGuardPath = "/v1/chat/completions";
constexpr std::string_view kModerationPath = "/v1/moderations";

std::string withoutOpenAiPrefix(std::string_view model) {
  // 7 is the length of "openai/".
  if (startsWith(model, "openai/")) model.remove_prefix(7);
  return std::string(model);
}

Result<std::string> readReply(net::Response& reply) {
  BoundedRead whole = readUpTo(reply.body(), kClassifierReplyLimit);
  if (whole.error) return fail(*whole.error);
  // An overlong reply is an error rather than being cut, since half a JSON document could not be
  // judged.
  if (whole.over) return fail("reply longer than " + std::to_string(kClassifierReplyLimit) + " bytes");
  return std::move(whole.bytes);
}

// The codes of the categories flagged true in a moderation reply, without duplicates.
Result<std::vector<std::string>> flaggedCodes(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return fail(doc.error());
  std::vector<std::string> codes;
  const Json* results = doc->is_object() ? findKey(*doc, "results") : nullptr;
  // Missing or null results count as nothing flagged, while results of another type are an error.
  if (!results || results->is_null()) return codes;
  if (!results->is_array()) return fail("moderation reply: \"results\" is not a list");
  for (const Json& result : *results) {
    const Json* categories = result.is_object() ? findKey(result, "categories") : nullptr;
    if (!categories || !categories->is_object()) continue;
    for (const auto& [name, flagged] : categories->items()) {
      if (!flagged.is_boolean() || !flagged.get<bool>()) continue;
      // Several categories may share a code, and the same one may be flagged for several inputs,
      // so each code is kept once, in order of first appearance.
      auto code = cv::guardrails::moderationCategoryCode(name);
      if (code && std::find(codes.begin(), codes.end(), *code) == codes.end()) codes.emplace_back(*code);
    }
  }
  return codes;
}

}  // namespace

bool isModerationModel(std::string_view model) {
  // Trimmed and lower-cased before the prefix goes: " OpenAI/omni-moderation-x" becomes
  // "omni-moderation-x" and matches.
  std::string m = withoutOpenAiPrefix(toLower(trimSpace(model)));
  return startsWith(m, "omni-moderation") || startsWith(m, "text-moderation");
}

GuardClassifier::GuardClassifier(std::shared_ptr<GatewayRouter> router, GuardClassifierSettings settings)
    : router_(std::move(router)), cfg_(std::move(settings)) {}

Result<std::string> GuardClassifier::classify(const Context& ctx, const std::string& callerToken,
                                              const std::string& model, const std::vector<ModMsg>& msgs) const {
  if (isModerationModel(model)) return classifyModeration(ctx, model, msgs);
  return askModel(ctx, callerToken, model, msgs);
}

Result<std::string> GuardClassifier::askModel(const Context& ctx, const std::string& callerToken,
                                              const std::string& model, const std::vector<ModMsg>& msgs) const {
  // Resolved without a route context; only the first candidate is asked, past the breaker
  // and without metering.
  auto candidates = router_->resolve(model, nullptr);
  if (!candidates) return fail(candidates.error());
  if (candidates->empty()) return fail("no route for guard model " + goQuote(model));
  const Candidate& c = candidates->front();

  Json messages = Json::array();
  // Messages without content are dropped, and one without a role is sent as "user".
  for (const auto& m : msgs) {
    if (m.content.empty()) continue;
    messages.push_back({{"role", m.role.empty() ? std::string("user") : m.role}, {"content", m.content}});
  }
  // No streaming, because the reply is read whole and parsed as a single JSON document; max_tokens
  // keeps the verdict short.
  Json body = {{"model", c.model}, {"messages", std::move(messages)}, {"temperature", 0}, {"max_tokens", 64},
               {"stream", false}};
  auto attempt = router_->runTarget(ctx, std::string(kGuardPath), jsonCompact(body), c, callerToken);
  if (!attempt) return fail(attempt.error());
  net::Response& reply = attempt->response();
  if (reply.status < 200 || reply.status > 299) return fail("guard model HTTP " + std::to_string(reply.status));
  auto text = readReply(reply);
  if (!text) return fail(text.error());
  auto doc = parseJson(*text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("guard model reply: want a JSON object");
  const Json* choices = findKey(*doc, "choices");
  // A JSON object without a usable choice gives an empty answer, not an error, so the caller has
  // to handle empty text.
  if (!choices || !choices->is_array() || choices->empty()) return std::string();
  const Json& first = choices->front();
  const Json* message = first.is_object() ? findKey(first, "message") : nullptr;
  if (!message || !message->is_object()) return std::string();
  return jsonString(*message, "content");
}

Result<std::string> GuardClassifier::classifyModeration(const Context& ctx, const std::string& model,
                                                        const std::vector<ModMsg>& msgs) const {
  Json inputs = Json::array();
  for (const auto& m : msgs)
    if (!trimSpace(m.content).empty()) inputs.push_back(m.content);
  // With nothing but blank messages there is nothing to moderate, so the answer is given without a
  // request.
  if (inputs.empty()) return std::string("safe");
  std::string name = withoutOpenAiPrefix(model);
  Json body = {{"model", name}, {"input", std::move(inputs)}};

  auto reply = postModeration(ctx, name, jsonCompact(body));
  if (!reply) return fail(reply.error());
  if (reply->status < 200 || reply->status > 299) return fail("moderation HTTP " + std::to_string(reply->status));
  auto codes = flaggedCodes(reply->body);
  if (!codes) return fail(codes.error());
  if (codes->empty()) return std::string("safe");
  // The codes "a" and "b" give "unsafe", a line break and "a,b", the same form whichever endpoint
  // answered.
  return "unsafe\n" + join(*codes, ",");
}

Result<net::Client::Full> GuardClassifier::postModeration(const Context& ctx, const std::string& model,
                                                          const std::string& body) const {
  net::Client& client = *router_->cloudClient();
  std::string key(trimSpace(cfg_.moderationKey));
  std::string proxy(trimSpace(cfg_.moderationProxyUrl));
  // The first setting found decides: a moderation key, then a proxy, then the router's own OpenAI
  // key. With both key and proxy set, the key wins and the proxy is not used.
  if (!key.empty() || !proxy.empty()) {
    net::ClientRequest req;
    req.method = "POST";
    req.headers.set("Content-Type", "application/json");
    if (!key.empty()) {
      req.url = cfg_.openAiBaseUrl + "/moderations";
      req.headers.set("Authorization", "Bearer " + key);
    } else {
      // The proxy URL is used as configured, while the base URL above gets "/moderations"
      // appended. The device token is sent only on this path.
      req.url = proxy;
      if (!cfg_.deviceToken.empty()) req.headers.set("Authorization", "Bearer " + cfg_.deviceToken);
    }
    req.body = body;
    return client.fetch(ctx, std::move(req), kClassifierReplyLimit);
  }

  auto openai = router_->keys().get("openai");
  if (!openai) return fail("moderation model " + goQuote(model) + " needs an OpenAI key");
  auto candidate = cloudCandidate("openai", *openai, model, router_->cloudClient());
  if (!candidate) return fail(candidate.error());
  auto reply = candidate->send(ctx, std::string(kModerationPath), body, std::string());
  if (!reply) return fail(reply.error());
  // Repacked into the shape that fetch returns, so classifyModeration checks the status in one
  // place for all three routes; an HTTP error is therefore not a failure here.
  net::Client::Full full;
  full.status = (*reply)->status;
  full.headers = (*reply)->headers;
  auto text = readReply(**reply);
  if (!text) return fail(text.error());
  full.body = std::move(*text);
  return full;
}

}  // namespace cv::gateway
