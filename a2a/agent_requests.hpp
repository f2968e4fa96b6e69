#pragma once
// Everything under "/a2a/<agent>": the scope and agent checks, the card relay, the
// screened and metered "message/send", and the streamed relay of every other method.
#include <functional>
#include <memory>
#include <string>

#include "a2a/agent_store.hpp"
#include "a2a/call_meter.hpp"
#include "a2a/config.hpp"
#include "a2a/rpc.hpp"
#include "net/client.hpp"
#include "net/server.hpp"

namespace cv::a2a {

// The gateway-wide guardrails at this moment (null: none).
using GuardrailsNow = std::function<std::shared_ptr<const guardrails::Guardrails>()>;

class AgentRequests {
 public:
  // `fallbackHost` names the gateway ("host:port") in card URLs when a request's Host cannot.
  AgentRequests(const A2AConfig& cfg, AgentStore& store, GuardrailsNow gatewayGuardrails, Clock& clock,
                std::function<std::string()> fallbackHost);

  void handle(net::Request& req, net::ResponseWriter& w);

 private:
  struct Call {
    net::Request& req;
    net::ResponseWriter& w;
    const AgentSpec& spec;
    CallMeter meter;
  };

  void relayCard(net::Request& req, net::ResponseWriter& w, const AgentSpec& spec);
  void messageSend(Call& c, RpcMessage& msg);
  // Relays `body` with the client's method and streams the answer back. `metered`: the
  // call carries a message, so its status and latency are recorded.
  void rawRelay(Call& c, std::string body, bool metered);
  // The input screening of params.message; true when it blocked (the answer is written).
  bool inputBlocked(Call& c, RpcMessage& msg, bool& rewritten);
  std::shared_ptr<const guardrails::Guardrails> guardrailsFor(const AgentSpec& spec) const;
  void answer(Call& c, const std::string& body);

  const A2AConfig& cfg_;
  AgentStore& store_;
  GuardrailsNow gatewayGuardrails_;
  Clock& clock_;
  std::function<std::string()> fallbackHost_;
  gateway::UsageRecord usageBase_;
  std::shared_ptr<net::Client> fwd_;  // every agent call, shared by all requests
};

}  // namespace cv::a2a
