/*
 * Takes a request under the agent prefix through its checks and on to one of three ends: the card
 * relay, the screened send or the raw relay. Scope, agent and HTTP method are checked before the
 * body is read. From then on a Call carries the request, the writer, the agent's spec and the
 * meter, and refusals are JSON-RPC errors instead of HTTP ones.
 */
#include "a2a/agent_requests.hpp"

#include <algorithm>
#include <array>

#include "a2a/agent_path.hpp"
#include "guardrails/payload.hpp"
#include "hosted/key_scope.hpp"
#include "hosted/reply.hpp"

namespace cv::a2a {
namespace {

// The methods answered by the screened send: the current name and the one older agents use.
constexpr std::array<std::string_view, 2> kSendMethods = {"message/send", "SendMessage"};

constexpr std::string_view kInputBlocked = "message blocked by a content guardrail";

net::ClientOptions agentClientOptions(const A2AConfig& cfg) {
  net::ClientOptions opts = cfg.agentClient;
  opts.timeout = cfg.agentCallTimeout;
  // A redirect would carry the agent's credentials to wherever it points.
  opts.maxRedirects = 0;
  return opts;
}

}  // namespace

// `cfg`, `store` and `clock` are kept by reference and must outlive this object. The client's
// options are taken once, here.
AgentRequests::AgentRequests(const A2AConfig& cfg, AgentStore& store, GuardrailsNow gatewayGuardrails,
                             Clock& clock, std::function<std::string()> fallbackHost)
    : cfg_(cfg),
      store_(store),
      gatewayGuardrails_(std::move(gatewayGuardrails)),
      clock_(clock),
      fallbackHost_(std::move(fallbackHost)),
      fwd_(std::make_shared<net::Client>(agentClientOptions(cfg))) {
  usageBase_.userId = cfg.userId;
  usageBase_.gatewayKind = std::string(gateway::gatewayKind(cfg.mode));
  usageBase_.deviceId = cfg.deviceId;
}

void AgentRequests::handle(net::Request& req, net::ResponseWriter& w) {
  // Taken before the body is read, so a slow upload counts towards the latency.
  TimePoint started = clock_.now();
  auto name = agentFromPath(req.path);
  if (!name) return hosted::writeErr(w, 404, "no agent in path");
  // Comes before the store lookup, so a key without the agent gets 403 whether or not the agent
  // exists. A request with no KeyScope attached is not restricted here.
  if (const auto* scope = req.attachment<hosted::KeyScope>();
      scope && !hosted::allowsEmptyMeansNone(scope->allowAgents, *name))
    return hosted::writeErr(w, 403, "agent not permitted for this key: " + *name);
  // `spec` is a local copy that Call refers to, so a refresh during the call does not change the
  // agent under it.
  auto spec = store_.find(*name);
  if (!spec) return hosted::writeErr(w, 404, "unknown agent: " + *name);
  if (isCardRequest(req.path)) return relayCard(req, w, *spec);
  if (req.method != "POST") {
    w.headers().set("Allow", "POST");
    return hosted::methodNotAllowed(req, w);
  }
  auto body = net::readAll(*req.body, cfg_.bodyLimit);
  if (!body) return hosted::writeErr(w, 400, body.error().message());
  Call c{req, w, *spec, CallMeter(cfg_.usageReporter, usageBase_, *name, clock_, started)};
  auto msg = RpcMessage::parse(*body);
  if (!msg) return answer(c, rpcErrorBody("", kParseError, "parse error"));

  std::string method = msg->method();
  if (std::find(kSendMethods.begin(), kSendMethods.end(), method) != kSendMethods.end())
    return messageSend(c, *msg);
  // Every other method is relayed as it came, but a message it carries is screened first
  // and the call metered: a streamed send is a send.
  bool carriesMessage = !msg->paramsMessages().empty();
  bool rewritten = false;
  if (carriesMessage && inputBlocked(c, *msg, rewritten)) return;
  // The client's own bytes are sent unless screening changed a message; only then is the parsed
  // form encoded again.
  rawRelay(c, rewritten ? msg->encode() : std::move(*body), carriesMessage);
}

// The first source that has guardrails wins and nothing is merged: an agent's own replace the
// gateway-wide ones even if they block less. The configured ones apply only while the gateway-wide
// source gives null.
std::shared_ptr<const guardrails::Guardrails> AgentRequests::guardrailsFor(const AgentSpec& spec) const {
  if (spec.guardrails) return std::make_shared<const guardrails::Guardrails>(*spec.guardrails);
  if (auto current = gatewayGuardrails_ ? gatewayGuardrails_() : nullptr) return current;
  if (cfg_.guardrails) return std::make_shared<const guardrails::Guardrails>(*cfg_.guardrails);
  return nullptr;
}

bool AgentRequests::inputBlocked(Call& c, RpcMessage& msg, bool& rewritten) {
  auto g = guardrailsFor(c.spec);
  if (!g) return false;
  // Screening edits messages in place and stops at the first block. A block leaves two usage
  // records, the guardrail event and the call with status 422.
  for (auto* message : msg.paramsMessages()) {
    auto screened = guardrails::screenPayload(*g, *message);
    if (screened.blocked) {
      c.meter.blocked("input");
      c.meter.call(422);
      answer(c, rpcErrorBody(msg.idJson(), kGuardrailBlocked, kInputBlocked));
      return true;
    }
    // Once set it stays set: a later unchanged message must not hide an earlier edit.
    rewritten = rewritten || screened.changed;
  }
  return false;
}

// JSON-RPC carries its errors in the body, so the HTTP status is 200 even for a parse error or a
// blocked message.
void AgentRequests::answer(Call& c, const std::string& body) {
  c.w.headers().set("Content-Type", "application/json");
  c.w.writeHeader(200);
  (void)c.w.write(body + "\n");
}

}  // namespace cv::a2a
