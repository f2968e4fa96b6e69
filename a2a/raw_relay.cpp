// The streamed relay of AgentRequests: every method but the screened send.
#include "a2a/agent_call.hpp"
#include "a2a/agent_requests.hpp"
#include "gateway/relay.hpp"
#include "hosted/reply.hpp"

namespace cv::a2a {
namespace {

// The agent's reply as the client gets it: its status and Content-Type, none of its other
// fields (cookies and the like belong to the agent's own clients).
class StatusAndType final : public net::Response {
 public:
  explicit StatusAndType(net::Response& agent) : agent_(agent) {
    status = agent.status;
    reason = agent.reason;
    if (agent.headers.has("Content-Type")) headers.set("Content-Type", agent.headers.get("Content-Type"));
  }
  net::Reader& body() override { return agent_.body(); }
  void close() override {}

 private:
  net::Response& agent_;
};

}  // namespace

void AgentRequests::rawRelay(Call& c, std::string body, bool metered) {
  net::ClientRequest out = agentRequest(c.spec, c.req, c.req.method, std::move(body));
  if (c.req.headers.has("Accept")) out.headers.set("Accept", c.req.headers.get("Accept"));
  auto resp = fwd_->send(c.req.ctx, std::move(out));
  if (!resp) {
    if (metered) c.meter.call(502);
    return hosted::writeErr(c.w, 502, resp.error().message());
  }
  StatusAndType shown(**resp);
  // Each piece is written and flushed as it arrives, so events reach the client one by one.
  auto relayed = gateway::relayResponse(c.w, shown, (*resp)->body(), {});
  (*resp)->close();
  if (!relayed.headSent) {
    if (metered) c.meter.call(502);
    return hosted::writeErr(c.w, 502, relayed.readError ? relayed.readError->message() : "agent reply failed");
  }
  // An answer cut off by the agent is metered as the failure it is for the client.
  if (metered) c.meter.call(relayed.readError ? 502 : shown.status);
}

}  // namespace cv::a2a
