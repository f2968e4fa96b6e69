/*
 * Sends requests to a model backend and turns each transport failure, or status other than 200,
 * into an error. Ordinary calls fetch the whole reply under a total timeout, while a pull reads
 * its reply piece by piece under an idle limit and reports progress as it goes. The OpenAI-style
 * functions at the end hold no state: they share one helper that makes a client for each call.
 */
#include "ai/ollama.hpp"

#include <fmt/core.h>

#include "ai/ollama_json.hpp"
#include "base/text.hpp"
#include "net/url.hpp"

namespace cv::ai {
namespace {

net::ClientOptions withTimeout(Duration total) {
  net::ClientOptions o;
  o.timeout = total;
  return o;
}

// Sets only the idle limit; a total timeout here would cut off a large download that is still
// moving.
net::ClientOptions pullOptions(Duration idle) {
  net::ClientOptions o;
  o.idleTimeout = idle;
  return o;
}

net::ClientRequest jsonRequest(std::string method, std::string url, std::string body) {
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers.set("Content-Type", "application/json");
  return req;
}

std::string openAIModelsURL(const std::string& base) { return net::joinUrlOrBase(base, "/v1/models"); }

Result<net::Client::Full> getOpenAIModels(const Context& ctx, const std::string& base, Duration timeout) {
  net::Client client(withTimeout(timeout));
  net::ClientRequest req;
  req.url = openAIModelsURL(base);
  auto res = client.fetch(ctx, req);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(fmt::format("GET /v1/models HTTP {}", res->status));
  return res;
}

}  // namespace

// Limits belong to a client, not to a request, so pulls need a client of their own.
OllamaClient::OllamaClient(std::string base, OllamaOptions opts)
    : base_(std::move(base)), client_(withTimeout(opts.timeout)), pullClient_(pullOptions(opts.pullIdleTimeout)) {}

Status OllamaClient::ping(const Context& ctx) {
  net::ClientRequest req;
  req.url = net::joinUrlOrBase(base_, "/api/version");
  auto res = client_.fetch(ctx, req);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(fmt::format("ollama /api/version HTTP {}", res->status));
  return ok();
}

Result<std::vector<ModelInfo>> OllamaClient::models(const Context& ctx) {
  net::ClientRequest req;
  req.url = net::joinUrlOrBase(base_, "/api/tags");
  auto res = client_.fetch(ctx, req);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(fmt::format("ollama /api/tags HTTP {}", res->status));
  return parseOllamaTags(res->body);
}

// Blocks until the stream ends or the first failure. An empty `progress` is allowed.
Status OllamaClient::pull(const Context& ctx, const std::string& model,
                          const std::function<void(int64_t, int64_t)>& progress) {
  auto res = pullClient_.send(ctx, jsonRequest("POST", net::joinUrlOrBase(base_, "/api/pull"), ollamaPullBody(model)));
  if (!res) return fail(res.error());
  auto& reply = **res;
  if (reply.status != 200) {
    reply.close();
    return fail(fmt::format("ollama /api/pull {} HTTP {}", model, reply.status));
  }
  // The reply is one JSON object per line; a line may arrive in several pieces.
  auto handle = [&](std::string_view line) -> Status {
    // Blank lines are ignored. This also makes the last call below harmless when nothing is left
    // over.
    if (trimSpace(line).empty()) return ok();
    auto ev = parsePullEvent(line);
    if (!ev) return fail(ev.error().wrap(fmt::format("pull {}", model)));
    // The backend can report a failure inside a stream that began with status 200, so the status
    // alone does not prove success.
    if (!ev->error.empty()) return fail(fmt::format("pull {}: {}", model, ev->error));
    // Objects without a total are passed over, so the callback can divide by the total.
    if (progress && ev->total >= 1) progress(ev->completed, ev->total);
    return ok();
  };
  // Holds the bytes of a line whose end has not arrived. If one read gives {"status":"a"}\n{"sta,
  // the first object is handled at once and {"sta waits for the next read.
  std::string pending;
  std::string buf(32 * 1024, '\0');
  for (;;) {
    auto n = reply.read(buf.data(), buf.size());
    if (!n) {
      reply.close();
      return fail(n.error().wrap(fmt::format("pull {}", model)));
    }
    // A read of zero bytes is the end of the stream.
    if (*n == 0) break;
    pending.append(buf.data(), *n);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (auto st = handle(std::string_view(pending).substr(start, nl - start)); !st) {
        reply.close();
        return st;
      }
    }
    // Erased only after the inner loop, since `start` and the views given to `handle` point into
    // this string.
    pending.erase(0, start);
  }
  reply.close();
  // The last object may come without a newline. If the stream broke off inside an object, the
  // remainder fails to parse and so does the pull.
  return handle(pending);
}

Status OllamaClient::remove(const Context& ctx, const std::string& model) {
  auto res = client_.fetch(ctx, jsonRequest("DELETE", net::joinUrlOrBase(base_, "/api/delete"), ollamaDeleteBody(model)));
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(fmt::format("ollama /api/delete {} HTTP {}", model, res->status));
  return ok();
}

Status pingOpenAI(const Context& ctx, const std::string& base, Duration timeout) {
  auto res = getOpenAIModels(ctx, base, timeout);
  if (!res) return fail(res.error());
  return ok();
}

Result<std::vector<ModelInfo>> listModelsOpenAI(const Context& ctx, const std::string& base, Duration timeout) {
  auto res = getOpenAIModels(ctx, base, timeout);
  if (!res) return fail(res.error());
  return parseOpenAIModels(res->body);
}

}  // namespace cv::ai
