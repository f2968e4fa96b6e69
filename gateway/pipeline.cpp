/*
 * Takes one POSTed inference request from raw bytes to a finished reply. handleInference reads and
 * decodes the body, resolves the model to candidates and builds a Request, which checkInput,
 * answerFromCache and forward then share in that order. The first two can answer the request
 * themselves and end it there. They also change the Request: the candidates are narrowed, the body
 * may be replaced, and the cache key is set under which forward later stores the reply. What
 * outlives a request is the response cache and the router with its breakers.
 */
#include "gateway/pipeline.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "gateway/metering.hpp"
#include "gateway/relay.hpp"
#include "hosted/auth.hpp"
#include "hosted/key_scope.hpp"
#include "hosted/reply.hpp"

namespace cv::gateway {
namespace {

constexpr std::string_view kTag = "[gateway]";
constexpr size_t kFirstBodyRead = 64 * 1024;
// Of a body refused as too large, at most this much is read and dropped after the reply.
constexpr size_t kMaxDiscardBytes = 128u << 20;

std::string roundedMs(Duration d) { return goDuration(std::chrono::round<std::chrono::milliseconds>(d)); }

// Reads and drops what is left of a refused body, up to kMaxDiscardBytes, so that a client
// that writes its whole body before reading sees the reply instead of a broken pipe.
void discardRest(net::Reader& body) {
  std::string buf(kFirstBodyRead, '\0');
  // Ends early on a read error or a clean end; the reply is already out, so neither is reported.
  for (size_t dropped = 0; dropped < kMaxDiscardBytes;) {
    auto n = body.read(buf.data(), buf.size());
    if (!n || *n == 0) return;
    dropped += *n;
  }
}

// The request body, read once into its final place. A declared length over the limit is
// refused before a byte is read.
Result<std::string> readBody(net::Request& req, size_t limit) {
  if (req.contentLength > static_cast<int64_t>(limit)) return fail("request body too large");
  // With a declared length of 100 the buffer is 101 bytes: after 100 bytes there is still room for
  // the read that returns 0. Without a length it starts at 64 KiB and doubles, never past limit +
  // 1.
  std::string body;
  // One more byte than announced, so the clean end is seen without growing the buffer.
  body.resize(req.contentLength >= 0 ? static_cast<size_t>(req.contentLength) + 1 : std::min(kFirstBodyRead, limit + 1));
  size_t got = 0;
  for (;;) {
    // The buffer can reach limit + 1 but is never full at that size here, because the check below
    // returns once got passes limit. So each resize really grows it and read is not given zero
    // bytes of room.
    if (got == body.size()) body.resize(std::min(body.size() * 2, limit + 1));
    auto n = req.body->read(body.data() + got, body.size() - got);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
    if (got > limit) return fail("request body too large");
  }
  // Cuts off the unused tail, at least the one spare byte.
  body.resize(got);
  return body;
}

// A null document gives an empty user. The trim comes before the cut, so surrounding blanks do not
// use up the kMaxEndUserBytes.
std::string endUserOf(const Json* doc) {
  if (!doc) return {};
  std::string user(trimSpace(jsonString(*doc, "user")));
  if (user.size() > kMaxEndUserBytes) user.resize(kMaxEndUserBytes);
  return user;
}

std::string bearerOf(const net::Request& req) {
  std::string auth = req.headers.get("Authorization");
  // 7 is the length of "Bearer " with its blank. Another scheme or no header gives an empty token,
  // not an error.
  return startsWith(auth, "Bearer ") ? auth.substr(7) : std::string();
}

// A prefix match, so that parameters after the type, as in "application/json; charset=utf-8",
// still count as JSON.
bool isJson(const net::Response& r) { return startsWith(toLower(r.headers.get("Content-Type")), "application/json"); }

}  // namespace

// State of one request, alive only during handleInference. It is built there as an aggregate, so
// the order of the fields must match that initializer.
struct InferencePipeline::Request {
  // Borrowed from the caller; the Request must not outlive it.
  net::Request& http;
  // What goes upstream and into the cache key; checkInput may replace it with the guardrails'
  // version.
  std::string body;
  std::string model;
  // In order of preference; forward tries them from the front.
  std::vector<Candidate> candidates;
  GuardrailsPtr guards;
  bool stream = false;
  // Set when either screening reports itself degraded; forward turns it into the kGuardHeader
  // header.
  bool degraded = false;
  RequestMeter meter;
  // Set after checkInput, so measured latencies leave out the checks.
  TimePoint start{};
  bool useCache = false;
  // Filled only when useCache is true.
  std::string cacheKey;
  std::string token;  // the caller's bearer token
};

// cache_ is built from cfg_, not from the moved-from settings. That relies on cfg_ being declared
// before cache_ in the class. The clock must not be null and must outlive the pipeline.
InferencePipeline::InferencePipeline(std::shared_ptr<GatewayRouter> router, PipelineSettings settings)
    : router_(std::move(router)), cfg_(std::move(settings)), cache_(*cfg_.clock, cfg_.cacheEntries, cfg_.cacheMaxAge) {}

UsageRecord InferencePipeline::baseRecord(const std::string& model, const Json* doc) const {
  UsageRecord base;
  base.userId = cfg_.userId;
  base.gatewayKind = std::string(gatewayKind(cfg_.mode));
  base.deviceId = cfg_.deviceId;
  base.route = model;
  base.endUser = endUserOf(doc);
  return base;
}

void InferencePipeline::handleInference(net::Request& req, net::ResponseWriter& w) {
  if (req.method != "POST") return hosted::methodNotAllowed(req, w);
  auto body = readBody(req, cfg_.maxBody);
  if (!body) {
    hosted::writeErr(w, 413, "request body too large");
    // The reply is flushed before the rest is drained, otherwise the client would wait for it
    // until its whole upload was read. If the flush fails there is nobody left to drain for.
    if (w.flush()) discardRest(*req.body);
    return;
  }

  // Decode errors are ignored: a body that is not a JSON object has no model.
  std::optional<Json> doc;
  if (auto parsed = parseJson(*body); parsed && parsed->is_object()) doc = std::move(*parsed);
  // Points into doc and is null when the body is not an object; it then leads to the missing model
  // reply below.
  const Json* obj = doc ? &*doc : nullptr;
  std::string model = obj ? jsonString(*obj, "model") : std::string();
  if (model.empty()) return hosted::writeErr(w, 400, "missing \"model\" in request");

  // Copied into the meter rather than moved, because base.endUser is still needed for the route
  // context.
  UsageRecord base = baseRecord(model, obj);
  Request r{req, std::move(*body), model, {}, nullptr, obj && jsonBool(*obj, "stream"), false,
            RequestMeter(cfg_.usageReporter, base), {}, false, {}, bearerOf(req)};

  // Has to run before doc is reset, as obj points into it and dangles afterwards.
  RouteCtx rc = buildRouteCtx(model, base.endUser, obj, [&req](std::string_view name) { return req.headers.get(name); });
  doc.reset();  // the decoded body can be several times its size; it is not needed again
  auto candidates = router_->resolve(model, &rc);
  if (!candidates) return hosted::writeErr(w, 400, candidates.error().message());
  // From here on there is at least one candidate, which checkInput relies on when it takes the
  // front one.
  if (candidates->empty()) return hosted::writeErr(w, 400, "no route for model " + goQuote(model));
  r.candidates = std::move(*candidates);

  // Checks come before the cache, so a blocked request gets no cached reply and the key is made
  // from the screened body.
  if (!checkInput(r, w)) return;
  r.start = cfg_.clock->now();
  if (answerFromCache(r, w)) return;
  forward(r, w);
}

// Key scope, allowance and the input guardrails; false when the request was answered.
bool InferencePipeline::checkInput(Request& r, net::ResponseWriter& w) {
  // A request without an attached scope skips both scope checks.
  if (const auto* scope = r.http.attachment<hosted::KeyScope>()) {
    if (!hosted::allowsEmptyMeansAll(scope->allowRoutes, r.model)) {
      hosted::writeErr(w, 403, "this API key is not allowed to use " + goQuote(r.model));
      return false;
    }
    if (scope->allowProviders && !scope->allowProviders->empty()) {
      // Removes the candidates of other providers and keeps the order of the rest, so failover
      // stays within the scope. With candidates from A, B and A and only A allowed, both A entries
      // remain. The request is refused only when nothing is left.
      std::erase_if(r.candidates, [&](const Candidate& c) {
        return !hosted::allowsEmptyMeansAll(scope->allowProviders, providerOf(c.name));
      });
      if (r.candidates.empty()) {
        hosted::writeErr(w, 403, "this API key is not allowed to use the provider(s) for " + goQuote(r.model));
        return false;
      }
    }
  }

  if (cfg_.allowanceGate) {
    // front() is valid: handleInference refused an empty list and the scope filter returned if it
    // emptied it.
    const Candidate& first = r.candidates.front();
    std::string provider = providerOf(first.name);
    // The model is asked about with its provider in front: "openai" and "gpt" become "openai/gpt".
    Allowance a = cfg_.allowanceGate->allowed(r.http.ctx, cfg_.userId, provider, provider + "/" + first.model);
    if (!a.allowed) {
      hosted::writeErr(w, 429, a.reason.empty() ? std::string("spend limit reached") : a.reason);
      return false;
    }
  }

  // Looked up by the model the client asked for, not by a candidate's own model name.
  r.guards = router_->routes().guardrailsFor(r.model);
  if (r.guards && cfg_.guardrails) {
    GuardrailVerdict v = cfg_.guardrails->screenInput(GuardCall{r.http.ctx, r.token}, *r.guards, r.body);
    // Metered before the block is acted on, so a blocked request leaves its records too.
    for (const auto& e : v.events) r.meter.guardrail(e);
    if (v.blocked) {
      hosted::writeErr(w, 422, v.blockText.empty() ? kRequestBlockedText : std::string_view(v.blockText));
      return false;
    }
    // An unset body means unchanged. A replaced one is what the cache key and every candidate see.
    if (v.body) r.body = std::move(*v.body);
    r.degraded = r.degraded || v.degraded;
  }
  return true;
}

bool InferencePipeline::answerFromCache(Request& r, net::ResponseWriter& w) {
  CacheSettings cache = router_->routes().cacheSettings();
  // Streamed requests neither read nor fill the cache. On a miss useCache stays true, which tells
  // forward to keep a copy of the reply.
  r.useCache = cache.enabled && !r.stream;
  if (!r.useCache) return false;
  r.cacheKey = cacheKey(r.http.path, r.body);
  auto hit = cache_.get(r.cacheKey);
  if (!hit) return false;
  if (!hit->contentType.empty()) w.headers().set("Content-Type", hit->contentType);
  w.headers().set(kCacheHeader, "HIT");
  w.headers().set("Content-Length", std::to_string(hit->body.size()));
  w.writeHeader(200);
  (void)w.write(hit->body);  // a client gone meanwhile changes nothing here
  Duration took = cfg_.clock->now() - r.start;
  // Usage is extracted again from the stored body, as the cache entry is read here for its body
  // and content type only.
  r.meter.cacheHit(extractUsage(hit->body), took);
  CV_LOG("{} {} model={} → CACHE HIT in {}", kTag, r.http.path, r.model, roundedMs(took));
  return true;
}

void InferencePipeline::forward(Request& r, net::ResponseWriter& w) {
  GatewayRouter& router = *router_;
  std::optional<TargetReply> reply;
  const Candidate* chosen = nullptr;
  std::optional<Error> lastErr;
  const std::string& token = r.token;
  size_t first = 0;
  // With candidates a, b, c and b already tried, the loop starts at c. If c was the one tried, the
  // loop does not run and its failure ends up in the 502. A name no longer in the list leaves the
  // start at 0.
  if (const auto* tried = r.http.attachment<LoopAttempt>()) {
    // The event loop's attempt at this candidate failed (breaker and log taken care of).
    for (size_t i = 0; i < r.candidates.size(); ++i) {
      if (r.candidates[i].name != tried->candidate) continue;
      first = i + 1;
      lastErr = tried->failure;
      break;
    }
  }
  for (size_t i = first; i < r.candidates.size(); ++i) {
    const Candidate& c = r.candidates[i];
    if (router.breaker().open(c.name)) continue;
    std::string rewritten;
    // Rewritten from r.body for each candidate, so one candidate's model name never carries over
    // to the next. With equal names the body is sent without a copy.
    if (c.model != r.model) rewritten = rewriteModel(r.body, c.model);
    const std::string& sent = c.model != r.model ? rewritten : r.body;
    auto attempt = router.runTarget(r.http.ctx, r.http.path, sent, c, token);
    if (!attempt) {
      // A client that left is not the target's failure.
      if (r.http.ctx.done()) return;
      router.breaker().fail(c.name);
      CV_LOG("{} {} model={} target={} FAIL ({}) — trying next", kTag, r.http.path, r.model, c.name,
             attempt.error().message());
      lastErr = attempt.error();
      continue;
    }
    // Comes before the 404 check: a target that answers 404 is up, it just lacks the model.
    router.breaker().ok(c.name);
    // The last candidate's 404 is not skipped. With two candidates that both answer 404, the first
    // is released and the second is relayed to the client as 404, not as 502.
    if (attempt->response().status == 404 && i + 1 < r.candidates.size()) {
      attempt->release();
      lastErr = Error(fmt::format("{}: model {} not available (404)", c.name, goQuote(c.model)));
      CV_LOG("{} {} model={} target={} 404 model-not-found — trying next", kTag, r.http.path, r.model, c.name);
      continue;
    }
    reply.emplace(std::move(*attempt));
    // Points into r.candidates, which must not change from here on.
    chosen = &c;
    break;
  }
  if (!reply) {
    std::string why = lastErr ? lastErr->message() : "no route for model " + goQuote(r.model);
    hosted::writeErr(w, 502, "all targets failed: " + why);
    return;
  }

  net::Response& upstream = reply->response();
  // The reader the relay will use. The two optionals below own its replacements and stand outside
  // the screening block because they must live until the relay is done.
  net::Reader* body = &upstream.body();
  std::optional<PrefixedReader> unscreened;
  std::optional<net::StringReader> screened;
  std::optional<int64_t> screenedLength;
  const bool ok2xx = upstream.status >= 200 && upstream.status < 300;
  if (r.guards && cfg_.guardrails && ok2xx && isJson(upstream) && cfg_.guardrails->screensOutput(*r.guards)) {
    BoundedRead whole = readUpTo(upstream.body(), cfg_.maxBody);
    if (whole.error) {
      // Nothing has been sent yet, so the client can still get a proper 502.
      reply->release();
      r.meter.inference(chosen->name, chosen->model, 502, {}, cfg_.clock->now() - r.start);
      CV_LOG("{} {} model={} → {} reply failed: {}", kTag, r.http.path, r.model, chosen->name, whole.error->message());
      hosted::writeErr(w, 502, "upstream reply failed: " + whole.error->message());
      return;
    }
    if (whole.over) {
      // Too long to screen: relayed as it is, the bytes read first.
      unscreened.emplace(std::move(whole.bytes), upstream.body());
      body = &*unscreened;
    } else {
      GuardrailVerdict v = cfg_.guardrails->screenOutput(GuardCall{r.http.ctx, r.token}, *r.guards, whole.bytes);
      for (const auto& e : v.events) r.meter.guardrail(e);
      r.degraded = r.degraded || v.degraded;
      if (v.blocked) {
        reply->release();
        hosted::writeErr(w, 422, v.blockText.empty() ? kResponseBlockedText : std::string_view(v.blockText));
        return;
      }
      std::string text = v.body ? std::move(*v.body) : std::move(whole.bytes);
      // Screening may change the size, so the upstream's length no longer holds. It is taken
      // before text is moved away.
      screenedLength = static_cast<int64_t>(text.size());
      screened.emplace(std::move(text));
      body = &*screened;
    }
  }

  std::optional<CapBuffer> cacheCopy;
  std::optional<TailBuffer> tail;
  if (r.useCache) cacheCopy.emplace();
  if (r.meter.metering()) tail.emplace();
  // Must be set before the relay sends the head.
  if (r.degraded) w.headers().set(kGuardHeader, "degraded");
  RelayResult relayed = relayResponse(w, upstream, *body, {cacheCopy ? &*cacheCopy : nullptr, tail ? &*tail : nullptr},
                                      screenedLength);
  // Copied, like the status, before release() gives up the reply that upstream refers to.
  std::string contentType = upstream.headers.get("Content-Type");
  int status = upstream.status;
  reply->release();

  if (relayed.readError) {
    // The upstream failed after its status line: never passed on as its status.
    status = 502;
    CV_LOG("{} {} model={} → {} reply cut off: {}", kTag, r.http.path, r.model, chosen->name,
           relayed.readError->message());
    // Once the head is out the client's status cannot change; the 502 then shows only in the
    // record and the log.
    if (!relayed.headSent) hosted::writeErr(w, 502, "upstream reply failed: " + relayed.readError->message());
  }
  // Only a reply relayed whole, to its clean end, is kept.
  if (cacheCopy && relayed.complete && !cacheCopy->over() && ok2xx && !cacheCopy->bytes().empty()) {
    // The time to live is read from the routes now, not from the settings seen at lookup.
    cache_.put(r.cacheKey, CachedResponse{cacheCopy->take(), contentType}, router.routes().cacheSettings().ttl);
  }
  Duration took = cfg_.clock->now() - r.start;
  // A reply that was cut off is recorded too, with status 502.
  if (tail) r.meter.inference(chosen->name, chosen->model, status, extractUsage(tail->tail()), took);
  CV_LOG("{} {} model={} → {} ({}) status={} {} in {}", kTag, r.http.path, r.model, chosen->name, chosen->model,
         status, relayed.stream ? "stream" : "json", roundedMs(took));
}

}  // namespace cv::gateway
