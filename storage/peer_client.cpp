/*
 * Talks to one peer over HTTP with a client pinned to that peer's certificate. The small calls
 * build a request, pass it through call() and parse the reply held in memory, while download()
 * hands back a response that is still being read. Failures come in two kinds that callers tell
 * apart: a transport error, and an answer other than 200, which has errPeerStatus as its cause.
 */
#include "storage/peer_client.hpp"

#include "hosted/pinned.hpp"
#include "net/url.hpp"
#include "storage/multipart.hpp"
#include "storage/server_json.hpp"

namespace cv::storage {

namespace {
// 16 MiB, the limit given to fetch for a reply that is held whole.
constexpr size_t kReplyLimit = 16u << 20;
}  // namespace

const Error& errPeerStatus() {
  static const Error e = Error::sentinel("peer answered with an error status");
  return e;
}

net::ClientRequest PeerClient::request(std::string method, std::string path) const {
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = net::joinUrlOrBase(peer_.baseUrl, path);
  req.headers.set("Authorization", "Bearer " + token_);
  req.headers.set("X-CV-Replication", "true");
  return req;
}

// Puts the expected pin into the message and keeps the original error as the cause, so it can
// still be matched with Error::is.
Error PeerClient::transportError(const Error& e) const {
  if (e.is(net::errFingerprintMismatch())) {
    return Error::withCause("cert pin mismatch: expected " + peer_.certSha256 + ": " + e.message(), e);
  }
  return e;
}

Result<net::Client::Full> PeerClient::call(const Context& ctx, net::ClientRequest req) const {
  net::ClientOptions opts;
  opts.timeout = timeout_;
  opts.maxIdlePerHost = 0;  // one connection per call, never reused
  auto client = hosted::pinnedClient(peer_.certSha256, opts);
  auto reply = client->fetch(ctx, std::move(req), kReplyLimit);
  if (!reply) return fail(transportError(reply.error()));
  if (reply->status != 200) {
    // The text must begin with "HTTP " and the status: the replicator recognises a missing blob by
    // the prefix "HTTP 404" in the message of the same form that download() builds.
    return fail(Error::withCause("HTTP " + std::to_string(reply->status) + ": " + reply->body, errPeerStatus()));
  }
  return reply;
}

Result<std::vector<std::string>> PeerClient::check(const Context& ctx, const std::vector<std::string>& hashes) const {
  auto req = request("POST", "/v1/check");
  req.headers.set("Content-Type", "application/json");
  req.body = checkRequestBody(hashes);
  auto reply = call(ctx, std::move(req));
  if (!reply) return fail(reply.error());
  return parseCheckReply(reply->body);
}

// The request only points at the form, which in turn refers to the caller's blob, so both must
// outlive the call. The form's length is computed from `size`, so that must be the number of bytes
// the blob really yields.
Status PeerClient::upload(const Context& ctx, const std::string& hash, net::Reader& blob, int64_t size) const {
  MultipartWriter form({{"sha256", hash}, {"size", std::to_string(size)}}, "file", hash, blob, size);
  auto req = request("POST", "/v1/blobs");
  req.headers.set("Content-Type", form.contentType());
  req.bodyReader = &form;
  req.bodyLength = form.length();
  auto reply = call(ctx, std::move(req));
  if (!reply) return fail(reply.error());
  return ok();
}

Result<ShaPage> PeerClient::since(const Context& ctx, int64_t cursor) const {
  auto req = request("POST", "/v1/replicate/since");
  req.headers.set("Content-Type", "application/json");
  req.body = sinceRequestBody(cursor);
  auto reply = call(ctx, std::move(req));
  if (!reply) return fail(reply.error());
  return parseShaPage(reply->body);
}

Result<std::unique_ptr<net::Response>> PeerClient::download(const Context& ctx, const std::string& hash) const {
  // A blob can be far larger than the 60 s limit of the other calls allows on a slow link, and
  // a failed pull is retried from the same cursor: a total limit would pin the cursor on it for
  // good. The limit applies to each wait for bytes instead.
  net::ClientOptions opts;
  opts.idleTimeout = timeout_;
  opts.maxIdlePerHost = 0;
  // The client must live as long as the response it hands out.
  struct Owned final : net::Response {
    std::unique_ptr<net::Client> client;
    std::unique_ptr<net::Response> inner;
    net::Reader& body() override { return inner->body(); }
    void close() override { inner->close(); }
  };
  auto client = hosted::pinnedClient(peer_.certSha256, opts);
  auto resp = client->send(ctx, request("GET", "/v1/blobs/" + net::encodePathSegment(hash)));
  if (!resp) return fail(transportError(resp.error()));
  if ((*resp)->status != 200) {
    // An error body is only text for the message: at most 64 KiB is asked for, and a failed read
    // leaves it empty.
    auto body = (*resp)->readAll(64 * 1024);
    int status = (*resp)->status;
    return fail(Error::withCause("HTTP " + std::to_string(status) + ": " + body.value_or(""), errPeerStatus()));
  }
  auto owned = std::make_unique<Owned>();
  // These fields are copied out first, because the response is moved into `inner` below.
  owned->status = (*resp)->status;
  owned->headers = (*resp)->headers;
  owned->contentLength = (*resp)->contentLength;
  owned->inner = std::move(*resp);
  owned->client = std::move(client);
  return std::unique_ptr<net::Response>(std::move(owned));
}

}  // namespace cv::storage
