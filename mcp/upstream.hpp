#pragma once
// The gateway's connection to one MCP server. Every session owns its own upstreams, held
// by shared pointers: a call in flight keeps its upstream alive while a DELETE or the
// sweep closes it, and close() may run any number of times, from any thread.
#include <memory>
#include <set>
#include <string>

#include "base/context.hpp"
#include "mcp/jsonrpc.hpp"

namespace cv::mcp {

class Upstream {
 public:
  virtual ~Upstream() = default;
  // Ends the connection; later calls fail. Idempotent.
  virtual void close() = 0;
  virtual const std::string& name() const = 0;
  // Sends a notification without waiting for an answer.
  virtual Status notify(const Context& ctx, const Message& msg) = 0;
  // The server names a remote gateway hosts, and whether tool names arrive already
  // prefixed (a tunnel upstream). Ordinary upstreams: none, false.
  virtual std::pair<std::set<std::string>, bool> passthrough() const { return {{}, false}; }
  // Sends a request and returns its answer; a JSON-RPC error answer is a message, an error
  // is a transport failure. An empty message means the server accepted the request
  // without answering it (HTTP 202). The wait ends with the context.
  virtual Result<Message> rpc(const Context& ctx, const Message& msg) = 0;
};

using UpstreamPtr = std::shared_ptr<Upstream>;

}  // namespace cv::mcp
