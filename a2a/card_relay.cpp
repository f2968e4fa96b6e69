// The card relay of AgentRequests.
#include "a2a/agent_call.hpp"
#include "a2a/agent_path.hpp"
#include "a2a/agent_requests.hpp"
#include "a2a/card.hpp"
#include "gateway/relay.hpp"
#include "hosted/reply.hpp"
#include "net/url.hpp"

namespace cv::a2a {

void AgentRequests::relayCard(net::Request& req, net::ResponseWriter& w, const AgentSpec& spec) {
  auto url = net::Url::parse(spec.url);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty())
    return hosted::writeErr(w, 502, "bad agent URL");
  // The card lives at the origin's root, whatever path the agent's endpoint has.
  net::ClientRequest out;
  out.url = url->scheme + "://" + url->hostHeader() + std::string(kCardPath);
  out.headers.set("Accept", "application/json");
  copyProtocolFields(req.headers, out.headers);
  addAgentAuth(spec, out.headers);
  auto resp = fwd_->send(req.ctx, std::move(out));
  if (!resp) return hosted::writeErr(w, 502, resp.error().message());
  auto read = gateway::readUpTo((*resp)->body(), cfg_.bodyLimit);
  int status = (*resp)->status;
  (*resp)->close();
  if (read.error) return hosted::writeErr(w, 502, read.error->message());
  // A cut card is no card: it never goes out as if it were whole.
  if (read.over) return hosted::writeErr(w, 502, "agent card larger than " + std::to_string(cfg_.bodyLimit) + " bytes");
  std::string body = std::move(read.bytes);
  if (status == 200) {
    auto through = cardThroughGateway(body, agentUrlThroughGateway(req.tls, req.host, fallbackHost_(), spec.name));
    if (through) body = std::move(*through);
  }
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(status);
  (void)w.write(body);
}

}  // namespace cv::a2a
