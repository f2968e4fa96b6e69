/*
 * Runs the guardrails over a request or a reply and gathers one verdict: events, an optional block
 * with its text, a changed body and a degraded mark. Both screens work on a local copy that each
 * step may rewrite, so later checks see the text as already redacted. The cheap pattern pass comes
 * first and the model checks follow; the first block ends the run and returns the events collected
 * so far.
 */
#include "gateway/gateway_guardrails.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "guardrails/messages.hpp"
#include "guardrails/patterns.hpp"

namespace cv::gateway {

namespace gr = cv::guardrails;

namespace {

constexpr std::string_view kTag = "[gateway]";

std::string_view yesNo(bool b) { return b ? "true" : "false"; }

bool anyModelCheck(const gr::Guardrails& g) {
  return g.moderation.enabled || g.injection.enabled || g.piiModel.enabled;
}

// The redaction events of a body a pattern pass changed.
void redactionEvents(std::string_view phase, std::string_view body, std::vector<GuardrailEvent>& out) {
  // Expects the body after the pass: which layers acted is read from the changed text itself, and
  // both may be reported for one body.
  gr::RedactionLayers layers = gr::redactionLayers(body);
  if (layers.pii) out.push_back({std::string(phase), "pii", "", "redact", 0});
  if (layers.blocked) out.push_back({std::string(phase), "blocklist", "", "redact", 0});
}

// Folds a pattern pass into the step's outcome: a block (metered, with the pass's text or
// `blockText`), or the changed body with its redaction events. True when it blocked.
bool takePatternPass(std::string_view phase, gr::Screened s, std::string_view blockText, std::string& current,
                     bool& changed, GuardrailVerdict& out) {
  // A block wins over a changed body: the rewritten text is then ignored and `current` stays as it
  // was.
  if (s.blocked) {
    out.events.push_back({std::string(phase), "blocklist", "", "block", 0});
    out.blocked = true;
    out.blockText = s.reason.empty() ? std::string(blockText) : std::move(s.reason);
    return true;
  }
  if (s.body) {
    current = std::move(*s.body);
    changed = true;
    redactionEvents(phase, current, out.events);
  }
  return false;
}

void logVerdict(std::string_view what, const gr::GuardVerdict& v) {
  // A verdict that neither blocked, flagged nor failed open leaves no log line.
  if (!v.blocked && v.flagged.empty() && !v.failOpen) return;
  CV_LOG("{} {} blocked={} flagged={} failopen={} ({}ms)", kTag, what, yesNo(v.blocked), goList(v.flagged),
         yesNo(v.failOpen), v.latencyMs);
}

// Meters a verdict and folds it into the step's outcome; true when it blocked.
bool takeVerdict(std::string_view layer, const gr::GuardVerdict& v, std::string blockText, GuardrailVerdict& out) {
  // Events and the degraded mark are taken before the block is tested, so a blocking verdict is
  // metered too. The mark is only ever added: a later clean verdict does not clear an earlier
  // fail-open.
  for (auto& e : verdictEvents(layer, v)) out.events.push_back(std::move(e));
  out.degraded = out.degraded || v.failOpen;
  if (!v.blocked) return false;
  out.blocked = true;
  out.blockText = std::move(blockText);
  return true;
}

}  // namespace

std::vector<GuardrailEvent> verdictEvents(std::string_view layer, const gr::GuardVerdict& v) {
  std::vector<GuardrailEvent> events;
  // A blocking verdict with the codes "a" and "b" gives two "block" events, each with the full
  // latency of the one check, so adding up latencies over events would count it twice.
  std::string action = v.blocked ? "block" : "flag";
  for (const auto& code : v.flagged) events.push_back({v.phase, std::string(layer), code, action, v.latencyMs});
  if (v.blocked && v.flagged.empty()) events.push_back({v.phase, std::string(layer), "", action, v.latencyMs});
  return events;
}

GatewayGuardrails::GatewayGuardrails(std::shared_ptr<const GuardClassifier> classifier, Duration classifierLimit)
    : classifier_(std::move(classifier)), limit_(classifierLimit) {}

gr::ClassifierFunc GatewayGuardrails::classifierFor(const std::string& callerToken) const {
  // Captures the shared pointer and the token by value, so the function does not depend on this
  // object or on the caller's string staying alive.
  return [classifier = classifier_, callerToken](const Context& ctx, const std::string& model,
                                                 const std::vector<gr::ModMsg>& msgs) {
    return classifier->classify(ctx, callerToken, model, msgs);
  };
}

// Mirrors the two conditions in screenOutput; a new output check has to be added in both places.
bool GatewayGuardrails::screensOutput(const Guardrails& g) const {
  return g.patternChecks() || (g.moderation.enabled && !g.moderation.output.empty());
}

GuardrailVerdict GatewayGuardrails::screenInput(const GuardCall& call, const Guardrails& g, std::string_view body) {
  GuardrailVerdict out;
  std::string current(body);
  bool changed = false;

  if (g.patternChecks() && takePatternPass("input", gr::apply(g, current), kRequestBlockedText, current, changed, out))
    return out;

  // Tested after the pattern pass, on the text the model checks would read, and only if at least
  // one of them is enabled.
  if (anyModelCheck(g) && gr::nestedTooDeep(current)) {
    // No model check could read it, and the upstream might.
    CV_LOG("{} request nested too deeply for the model guardrails: blocked", kTag);
    out.events.push_back({"input", "blocklist", "", "block", 0});
    out.blocked = true;
    out.blockText = std::string(kRequestBlockedText);
    return out;
  }

  auto classify = classifierFor(call.callerToken);
  const gr::Moderation& mod = g.moderation;
  // A non-empty mod.output alone is enough to run this input check, whereas screenOutput looks at
  // mod.output only.
  if (mod.enabled && (!mod.input.empty() || !mod.output.empty())) {
    gr::GuardVerdict v = gr::check(call.ctx, mod, "input", gr::extractMessages(current), classify, limit_);
    logVerdict("moderation input", v);
    if (takeVerdict("content_safety", v, gr::blockReason(v), out)) return out;
  }

  if (g.injection.enabled) {
    gr::GuardVerdict v = gr::check(call.ctx, g.injection, gr::extractMessages(current), classify, limit_);
    logVerdict("injection", v);
    if (takeVerdict("injection", v, std::string(kInjectionBlockedText), out)) return out;
  }

  if (g.piiModel.enabled) {
    gr::PIIRedacted r = gr::redactInputPII(call.ctx, current, g.piiModel, classify, limit_);
    // Recorded before the block is handled, so a fail-open with nothing found still leaves a
    // "flag" event, unlike the other model checks, whose fail-open gives none.
    if (r.blocked || r.found || r.failedOpen) {
      out.events.push_back({"input", "pii_model", "", r.blocked ? "block" : "flag", 0});
      CV_LOG("{} pii-model blocked={} found={} failopen={}", kTag, yesNo(r.blocked), yesNo(r.found),
             yesNo(r.failedOpen));
    }
    out.degraded = out.degraded || r.failedOpen;
    if (r.blocked) {
      out.blocked = true;
      out.blockText = std::string(kPersonalDataBlockedText);
      return out;
    }
    if (r.body) {
      current = std::move(*r.body);
      changed = true;
    }
  }

  // The body is set only when a step rewrote it; left unset, it means the caller's text passed
  // unchanged. A block returns earlier, so it never carries one.
  if (changed) out.body = std::move(current);
  return out;
}

GuardrailVerdict GatewayGuardrails::screenOutput(const GuardCall& call, const Guardrails& g, std::string_view body) {
  GuardrailVerdict out;
  std::string current(body);
  bool changed = false;

  if (g.patternChecks() &&
      takePatternPass("output", gr::applyResponse(g, current), kResponseBlockedText, current, changed, out))
    return out;

  const gr::Moderation& mod = g.moderation;
  if (mod.enabled && !mod.output.empty()) {
    // Reached only when output moderation will run; pattern checks alone do not block a reply for
    // its depth.
    if (gr::nestedTooDeep(current)) {
      CV_LOG("{} reply nested too deeply for output moderation: blocked", kTag);
      out.events.push_back({"output", "blocklist", "", "block", 0});
      out.blocked = true;
      out.blockText = std::string(kResponseBlockedText);
      return out;
    }
    gr::GuardVerdict v = gr::check(call.ctx, mod, "output", gr::extractResponseMessages(current),
                                   classifierFor(call.callerToken), limit_);
    logVerdict("moderation output", v);
    if (takeVerdict("content_safety", v, gr::blockReason(v), out)) return out;
  }

  if (changed) out.body = std::move(current);
  return out;
}

}  // namespace cv::gateway
