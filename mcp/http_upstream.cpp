/*
 * Sends each message as one HTTP POST and turns the reply into a Message. rpc and notify both run
 * through exchange, which builds the headers, sends, keeps the session id and then picks a decoder
 * by status and content type. The session id and the closed flag are shared between concurrent
 * calls under mu_, which is released before the client is called.
 */
#include "mcp/http_upstream.hpp"

#include <fmt/format.h>

#include "mcp/sse_answer.hpp"

namespace cv::mcp {

HttpUpstream::HttpUpstream(ServerSpec spec, std::shared_ptr<net::Client> client, HttpUpstreamOptions opts)
    : spec_(std::move(spec)), client_(std::move(client)), opts_(opts) {}

std::string HttpUpstream::sessionId() const {
  std::lock_guard lock(mu_);
  return session_;
}

// Takes mu_ through sessionId(), so the caller must not hold it: std::mutex is not recursive. That
// is why exchange checks closed_ in a block of its own.
net::Headers HttpUpstream::headers() const {
  net::Headers h;
  h.set("Content-Type", "application/json");
  h.set("Accept", "application/json, text/event-stream");
  h.set("MCP-Protocol-Version", kProtocolVersion);
  if (auto session = sessionId(); !session.empty()) h.set("Mcp-Session-Id", session);
  if (!spec_.authValue.empty()) h.set(spec_.authHeader.empty() ? "Authorization" : spec_.authHeader, spec_.authValue);
  return h;
}

void HttpUpstream::keepSessionId(const net::Headers& answer) {
  std::string id = answer.get("Mcp-Session-Id");
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  session_ = std::move(id);
}

Result<Message> HttpUpstream::exchange(const Context& ctx, const Message& msg) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(fmt::format("mcp upstream {}: closed", spec_.name));
  }
  net::ClientRequest req;
  req.method = "POST";
  req.url = spec_.url;
  req.headers = headers();
  req.body = encodeMessage(msg);
  auto sent = client_->send(ctx.withTimeout(opts_.timeout), std::move(req));
  if (!sent) return fail(sent.error());
  auto& resp = **sent;
  // Declared after sent and so destroyed before it: each return path below closes the response
  // while it still exists.
  struct Closer {
    net::Response& r;
    ~Closer() { r.close(); }
  } closer{resp};
  keepSessionId(resp.headers);
  if (msg.isNotification() || resp.status == 202) {
    (void)resp.readAll(kDiscardLimit);
    return Message{};
  }
  if (resp.status < 200 || resp.status > 299) return fail(fmt::format("mcp upstream {}: HTTP {}", spec_.name, resp.status));
  // Only the prefix is compared, since the type may carry parameters, as in "text/event-stream;
  // charset=utf-8".
  if (resp.headers.get("Content-Type").starts_with("text/event-stream")) return readSseAnswer(resp.body(), msg.id);
  auto body = resp.readAll(kMaxMessageBytes);
  if (!body) return failWrap(fmt::format("mcp upstream {} decode", spec_.name), body.error());
  auto answer = parseMessage(*body);
  if (!answer) return failWrap(fmt::format("mcp upstream {} decode", spec_.name), answer.error());
  return answer;
}

Status HttpUpstream::notify(const Context& ctx, const Message& msg) {
  auto done = exchange(ctx, msg);
  if (!done) return fail(done.error());
  return ok();
}

Result<Message> HttpUpstream::rpc(const Context& ctx, const Message& msg) { return exchange(ctx, msg); }

// Sets closed_ and copies the id under the lock, then sends the DELETE outside it, so a slow
// server does not hold up sessionId(). A second call returns early, so at most one DELETE goes
// out.
void HttpUpstream::close() {
  std::string session;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    session = session_;
  }
  if (session.empty()) return;
  net::ClientRequest req;
  req.method = "DELETE";
  req.url = spec_.url;
  req.headers.set("Mcp-Session-Id", session);
  if (!spec_.authValue.empty()) req.headers.set(spec_.authHeader.empty() ? "Authorization" : spec_.authHeader, spec_.authValue);
  auto sent = client_->send(Context().withTimeout(opts_.closeTimeout), std::move(req));
  if (sent) (*sent)->close();
}

}  // namespace cv::mcp
