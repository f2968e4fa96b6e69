#pragma once
// An upstream that speaks MCP streamable HTTP to a URL: one POST per message, answered
// with JSON or an event stream, the server's session id kept and sent back, and the
// spec's own auth header. Several requests of a session may run at once.
#include <memory>
#include <mutex>

#include "mcp/server_spec.hpp"
#include "mcp/upstream.hpp"
#include "net/client.hpp"

namespace cv::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
// The largest body read and thrown away (a notification's answer, a 202).
inline constexpr size_t kDiscardLimit = 1u << 20;

struct HttpUpstreamOptions {
  Duration timeout = std::chrono::seconds(120);     // a whole exchange
  Duration closeTimeout = std::chrono::seconds(3);  // the DELETE at close
};

class HttpUpstream final : public Upstream {
 public:
  // `client` is shared by the gateway's HTTP upstreams, so connections to a server are
  // reused across sessions. The server's auth header must have passed checkAuthHeader.
  HttpUpstream(ServerSpec spec, std::shared_ptr<net::Client> client, HttpUpstreamOptions opts = {});

  void close() override;
  const std::string& name() const override { return spec_.name; }
  Status notify(const Context& ctx, const Message& msg) override;
  Result<Message> rpc(const Context& ctx, const Message& msg) override;

  std::string sessionId() const;

 private:
  Result<Message> exchange(const Context& ctx, const Message& msg);
  net::Headers headers() const;
  void keepSessionId(const net::Headers& answer);

  const ServerSpec spec_;
  const std::shared_ptr<net::Client> client_;
  const HttpUpstreamOptions opts_;
  mutable std::mutex mu_;  // guards session_ and closed_
  std::string session_;
  bool closed_ = false;
};

}  // namespace cv::mcp
