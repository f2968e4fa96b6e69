/*
 * Carries one tools/call from the client's params to an answer under the client's id. The exposed
 * name is resolved to a server and the tool name that server knows, and the key scope is checked.
 * After that a passthrough upstream gets the params untouched, while any other gets screened
 * arguments under its own tool name and has its result screened too. Metering starts once the name
 * is resolved, so a call refused before that reports no usage.
 */
#include "mcp/tool_call.hpp"

#include "gateway/usage.hpp"
#include "mcp/content_screen.hpp"
#include "mcp/tool_call_params.hpp"
#include "mcp/tool_catalogue.hpp"
#include "mcp/upstream_calls.hpp"

namespace cv::mcp {
namespace {

// Created after the name is resolved, so the latency covers the scope check, the screening and the
// upstream round trip. Holds a reference to core and must not outlive it.
class Metering {
 public:
  Metering(Core& core, std::string server, std::string tool)
      : core_(core), server_(std::move(server)), tool_(std::move(tool)), started_(core.clock.now()) {}

  void call(int status) {
    gateway::UsageRecord r = base();
    r.route = server_;
    r.model = tool_;
    r.latencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(core_.clock.now() - started_).count();
    r.status = status;
    send(r);
  }
  // The event is a record of its own, with no route, model or status set. Callers follow it with
  // call(422), so one blocked call yields two records.
  void blocked(const char* phase) {
    gateway::UsageRecord r = base();
    r.guardrail = gateway::GuardrailEvent{phase, "blocklist", "", "block", 0};
    send(r);
  }

 private:
  gateway::UsageRecord base() const {
    gateway::UsageRecord r;
    r.userId = core_.cfg.userId;
    r.gatewayKind = std::string(gateway::gatewayKind(core_.cfg.mode));
    r.deviceId = core_.cfg.deviceId;
    return r;
  }
  void send(const gateway::UsageRecord& r) {
    // A background context keeps the report from being cancelled along with the client's call.
    if (core_.cfg.usageReporter) core_.cfg.usageReporter->report(Context::background(), r);
  }

  Core& core_;
  std::string server_, tool_;
  TimePoint started_;
};

// The server's own guardrails, else the gateway-wide ones, else the start configuration's.
std::shared_ptr<const guardrails::Guardrails> guardrailsFor(Core& core, const std::string& server) {
  // The first set found is used alone; sets are not merged. A server whose own rules only redact
  // is therefore not subject to the gateway-wide blocked patterns.
  if (auto spec = core.store->spec(server); spec && spec->guardrails) return spec->guardrails;
  if (auto g = core.guard.load()) return g;
  return core.cfg.guardrails;
}

Message answerWithId(Message m, const std::string& id) {
  m.id = id;
  return m;
}

}  // namespace

Message callTool(Core& core, const Context& ctx, const Session& s, const hosted::KeyScope* scope, const Message& req) {
  auto params = parseToolCallParams(req.params);
  if (!params || params->name.empty()) return errorAnswer(req.id, kInvalidParams, "tools/call requires a tool name");
  auto tool = resolveTool(s, params->name);
  if (!tool) return errorAnswer(req.id, kMethodNotFound, "unknown tool: " + params->name);
  Metering meter(core, tool->server, params->name);
  // The scope lists exposed names such as b__x, so the check uses params->name and not the shorter
  // name sent upstream. A null scope sets no limit.
  if (scope && !hosted::allowsEmptyMeansNone(scope->allowTools, params->name)) {
    meter.call(403);
    return errorAnswer(req.id, kToolNotPermitted, "tool not permitted for this key: " + params->name);
  }
  UpstreamPtr upstream = s.upstream(tool->server);
  if (!upstream) return errorAnswer(req.id, kInternalError, "upstream unavailable: " + tool->server);

  if (upstream->passthrough().second) {  // the remote gateway screens its own tools
    auto answer = upstream->rpc(ctx, request(req.id, "tools/call", req.params));
    if (!answer) {
      meter.call(502);
      return errorAnswer(req.id, kInternalError, "upstream error: " + answer.error().message());
    }
    // A JSON-RPC error from the tool is still metered as 200, because the upstream did answer;
    // only an empty message counts as 502.
    meter.call(answer->result.empty() && !answer->error ? 502 : 200);
    return answerWithId(nonEmptyAnswer(std::move(*answer)), req.id);
  }

  // Held for the whole call, so the arguments and the result meet the same rules even if
  // core.guard is replaced in between.
  auto g = guardrailsFor(core, tool->server);
  auto args = screenJson(g.get(), params->arguments);
  if (args.blocked) {
    meter.blocked("input");
    meter.call(422);
    return errorAnswer(req.id, kContentBlocked, "tool call blocked by a content guardrail");
  }
  auto answer = upstream->rpc(ctx, request(req.id, "tools/call", encodeToolCallParams({tool->tool, args.json})));
  if (!answer) {
    meter.call(502);
    return errorAnswer(req.id, kInternalError, "upstream error: " + answer.error().message());
  }
  if (answer->result.empty() && !answer->error) {  // a 202: no answer to hand on
    meter.call(502);
    return answerWithId(nonEmptyAnswer(std::move(*answer)), req.id);
  }
  Message out = std::move(*answer);
  if (!out.result.empty()) {
    auto result = screenJson(g.get(), out.result);
    if (result.blocked) {
      meter.blocked("output");
      meter.call(422);
      return errorAnswer(req.id, kContentBlocked, "tool result blocked by a content guardrail");
    }
    out.result = std::move(result.json);
  }
  meter.call(200);
  return answerWithId(std::move(out), req.id);
}

}  // namespace cv::mcp
