/*
 * Sends a session's requests to its upstreams, either through fanOut or one after another.
 * Handshakes and list requests use fanOut with a deadline for each upstream, and their results are
 * read back by index. broadcast goes in sequence and stops at the first success. Requests sent
 * from here carry ids from core.nextRequestId(), and the client's own id is put on the answer it
 * receives.
 */
#include "mcp/upstream_calls.hpp"

#include "base/log.hpp"
#include "mcp/fan_out.hpp"
#include "mcp/list_result.hpp"

namespace cv::mcp {
namespace {

constexpr std::string_view kInitializeParams =
    R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"corvane-mcp-gateway","version":"1.0.0"}})";

bool isTunnel(const Upstream& u) { return u.passthrough().second; }

}  // namespace

// The replacement error has an empty id, so callers set the request's id after this call and not
// before.
Message nonEmptyAnswer(Message answer) {
  if (answer.result.empty() && !answer.error) return errorAnswer({}, kInternalError, "upstream error: empty response");
  return answer;
}

std::vector<UpstreamPtr> initializeUpstreams(Core& core, const Context& ctx, std::vector<UpstreamPtr> upstreams) {
  auto joined = fanOut<bool>(upstreams.size(), [&](size_t i) {
    Upstream& u = *upstreams[i];
    Context limited = ctx.withTimeout(isTunnel(u) ? core.cfg.timings.tunnelInitDeadline : core.cfg.timings.initDeadline,
                                      core.clock);
    auto answer = u.rpc(limited, request(core.nextRequestId(), "initialize", std::string(kInitializeParams)));
    // Only a transport failure drops an upstream; a JSON-RPC error is still an answer, and the
    // upstream stays. The initialized notification must follow the answer to initialize, as the
    // protocol orders it.
    if (!answer) {
      CV_LOG("[mcp-gateway] upstream {} init failed: {}", u.name(), answer.error());
      u.close();
      return false;
    }
    (void)u.notify(limited, notification("notifications/initialized"));
    return true;
  });
  std::vector<UpstreamPtr> out;
  // The lambda reads upstreams by index, so elements are moved out only after fanOut has returned.
  for (size_t i = 0; i < upstreams.size(); ++i)
    if (joined[i]) out.push_back(std::move(upstreams[i]));
  return out;
}

Message aggregateList(Core& core, const Context& ctx, const Session& s, const Message& req, const std::string& member) {
  auto ups = s.upstreams();
  auto results = fanOut<std::string>(ups.size(), [&](size_t i) -> std::string {
    Context limited = ctx.withTimeout(core.cfg.timings.listDeadline, core.clock);
    auto answer = ups[i]->rpc(limited, request(core.nextRequestId(), req.method, req.params));
    // An empty string stands for nothing to add, so one failing upstream does not fail the whole
    // list.
    if (!answer || answer->error || answer->result.empty()) return {};
    return answer->result;
  });
  return resultAnswer(req.id, joinListMembers(results, member));
}

Message broadcast(Core& core, const Context& ctx, const Session& s, const Message& req) {
  std::optional<Message> lastError;
  for (const auto& u : s.upstreams()) {
    auto answer = u->rpc(ctx, request(core.nextRequestId(), req.method, req.params));
    // Transport failures are not kept as lastError; if every upstream fails this way, the client
    // gets kMethodNotFound.
    if (!answer) continue;
    // Turning an empty answer into an error makes the loop try the next upstream.
    Message out = nonEmptyAnswer(std::move(*answer));
    out.id = req.id;
    if (!out.error) return out;
    lastError = std::move(out);
  }
  if (lastError) return std::move(*lastError);
  return errorAnswer(req.id, kMethodNotFound, "no upstream served " + req.method);
}

void notifyAll(const Context& ctx, const Session& s, const Message& note) {
  for (const auto& u : s.upstreams()) (void)u->notify(ctx, note);
}

}  // namespace cv::mcp
