#pragma once
// What the gateway's request handling shares: the configuration, the server store, the
// sessions, the upstream request ids and the gateway-wide guardrails.
#include <atomic>
#include <memory>

#include "mcp/config.hpp"
#include "mcp/server_store.hpp"
#include "mcp/session.hpp"

namespace cv::mcp {

struct Core {
  Core(McpConfig config, Clock& clk) : cfg(std::move(config)), clock(clk), guard(cfg.guardrails) {}

  // The next id for a request the gateway sends on its own behalf: 1, 2, ... as a number.
  std::string nextRequestId() { return std::to_string(reqSeq.fetch_add(1) + 1); }

  const McpConfig cfg;
  Clock& clock;
  std::unique_ptr<ServerStore> store;
  SessionTable sessions;
  std::atomic<uint64_t> reqSeq{0};
  std::atomic<std::shared_ptr<const guardrails::Guardrails>> guard;
};

}  // namespace cv::mcp
