/*
 * Turns a POST body into one JSON-RPC message and sends its answer with HTTP 200, errors included,
 * so the status says nothing about how the call went. An initialize opens a session with its own
 * upstream connections and returns the session id in a header. Later POSTs must carry that id,
 * which is looked up in the shared session table before anything is routed. Requests then go
 * through dispatch by method name, while notifications are passed to the upstreams and get a bare
 * 202.
 */
#include "mcp/endpoint.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "mcp/tool_call.hpp"
#include "mcp/tool_catalogue.hpp"
#include "mcp/upstream_calls.hpp"
#include "net/crypto.hpp"

namespace cv::mcp {
namespace {

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kInitializeResult =
    R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{},"resources":{},"prompts":{}},"serverInfo":{"name":"Corvane MCP Gateway","version":"1.0.0"}})";

void answer(net::ResponseWriter& w, const Message& m) {
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(encodeMessage(m));
}

void accepted(net::ResponseWriter& w) {
  w.headers().set("Content-Length", "0");
  w.writeHeader(202);
}

// The upstreams of a new session: one per server the store lists, initialized at once.
SessionPtr openSession(Core& core, const Context& ctx) {
  std::vector<UpstreamPtr> upstreams;
  for (const auto& spec : core.store->specs()) {
    auto u = core.store->connect(spec);
    if (!u) {
      // A server that cannot be connected is left out, so the session still opens, if need be with
      // no upstream at all.
      CV_LOG("[mcp-gateway] upstream {} init failed: {}", spec.name, u.error());
      continue;
    }
    upstreams.push_back(std::move(*u));
  }
  auto joined = initializeUpstreams(core, ctx, std::move(upstreams));
  auto s = std::make_shared<Session>(hexEncode(net::randomBytes(16)), std::move(joined), core.clock.now());
  core.sessions.add(s);
  return s;
}

}  // namespace

Message dispatch(Core& core, const Context& ctx, Session& s, const hosted::KeyScope* scope, const Message& msg) {
  const std::string& m = msg.method;
  if (m == "ping") return resultAnswer(msg.id, "{}");
  if (m == "tools/list") return listTools(core, ctx, s, scope, msg.id);
  if (m == "tools/call") return callTool(core, ctx, s, scope, msg);
  if (m == "prompts/list") return aggregateList(core, ctx, s, msg, "prompts");
  if (m == "resources/list") return aggregateList(core, ctx, s, msg, "resources");
  if (m == "resources/templates/list") return aggregateList(core, ctx, s, msg, "resourceTemplates");
  // Methods without a route of their own, such as prompts/get, are offered to the session's
  // upstreams.
  return broadcast(core, ctx, s, msg);
}

void handlePost(Core& core, net::Request& req, net::ResponseWriter& w) {
  auto body = net::readAll(*req.body, kMaxMessageBytes);
  // The id is inside the body that could not be read, so this answer has none.
  if (!body) return answer(w, errorAnswer({}, kParseError, "read error"));
  auto msg = parseMessage(*body);
  if (!msg) return answer(w, errorAnswer({}, kParseError, "parse error"));

  if (msg->method == "initialize") {
    auto s = openSession(core, req.ctx);
    w.headers().set(kSessionHeader, s->id());
    return answer(w, resultAnswer(msg->id, std::string(kInitializeResult)));
  }
  SessionPtr s = core.sessions.find(req.headers.get(kSessionHeader));
  if (!s) return answer(w, errorAnswer(msg->id, kInvalidRequest, "missing or expired session — send initialize first"));
  // Comes before the method is looked at, so a ping or a notification also keeps the session from
  // the idle sweep.
  s->touch(core.clock.now());

  if (msg->method.empty()) {
    // A client's answer to a server request (the gateway sends none): taken and dropped.
    if (!msg->result.empty() || msg->error) return accepted(w);
    return answer(w, errorAnswer(msg->id, kInvalidRequest, "invalid request"));
  }
  if (msg->isNotification()) {
    // One limit, 8 s by default, covers the whole round; the 202 goes out after notifyAll returns.
    notifyAll(req.ctx.withTimeout(core.cfg.timings.listDeadline, core.clock), *s, *msg);
    return accepted(w);
  }
  answer(w, dispatch(core, req.ctx, *s, req.attachment<hosted::KeyScope>(), *msg));
}

void handleDelete(Core& core, net::Request& req, net::ResponseWriter& w) {
  // An unknown or absent id gets 204 too, so repeating a DELETE gives the same reply.
  if (SessionPtr s = core.sessions.remove(req.headers.get(kSessionHeader))) s->close();
  w.writeHeader(204);
}

}  // namespace cv::mcp
