// The screened send of AgentRequests: input screening, the agent's answer read whole,
// output screening of its result, one usage record per call.
#include "a2a/agent_call.hpp"
#include "a2a/agent_requests.hpp"
#include "guardrails/payload.hpp"

namespace cv::a2a {
namespace {

constexpr std::string_view kOutputBlocked = "agent response blocked by a content guardrail";

}  // namespace

void AgentRequests::messageSend(Call& c, RpcMessage& msg) {
  bool rewritten = false;
  // A blocked message has already been answered and metered by then, so nothing may follow here.
  if (inputBlocked(c, msg, rewritten)) return;
  // The caller's id goes on each answer below, errors included.
  std::string id = msg.idJson();

  net::ClientRequest out = agentRequest(c.spec, c.req, "POST", msg.encode());
  out.headers.set("Accept", "application/json");
  auto reply = fwd_->fetch(c.req.ctx, std::move(out), cfg_.bodyLimit);
  if (!reply) {
    // The meter gets the failure as 502, while the client gets it as a JSON-RPC error.
    c.meter.call(502);
    return answer(c, rpcErrorBody(id, kInternalError, "agent error: " + reply.error().message()));
  }
  if (reply->status < 200 || reply->status > 299) {
    c.meter.call(reply->status);
    return answer(c, rpcErrorBody(id, kInternalError, "agent HTTP " + std::to_string(reply->status)));
  }
  auto agentAnswer = RpcMessage::parse(reply->body);
  if (!agentAnswer || !agentAnswer->isAnswer()) {
    c.meter.call(502);
    return answer(c, rpcErrorBody(id, kInternalError, "agent returned invalid JSON-RPC"));
  }
  if (auto g = guardrailsFor(c.spec)) {
    // An answer can hold several results, such as "result" and "Result". Each is screened before
    // anything is sent, and redactions are made in place, so encode() below carries them.
    for (auto* result : agentAnswer->results()) {
      if (!guardrails::screenPayload(*g, *result).blocked) continue;
      c.meter.blocked("output");
      c.meter.call(422);
      return answer(c, rpcErrorBody(id, kGuardrailBlocked, kOutputBlocked));
    }
  }
  // The agent may have answered under an id of its own.
  agentAnswer->setIdJson(id);
  c.meter.call(200);
  answer(c, agentAnswer->encode());
}

}  // namespace cv::a2a
