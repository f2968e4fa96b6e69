/*
 * Turns a JSON record into a Guardrails value and answers the questions the checks ask of it.
 * Reading starts from a default record, takes one member after another and stops at the first of a
 * wrong type, with an error that names the member. Members it does not know are ignored, and
 * action and mode strings are stored as given, without a check against known words. Their meaning
 * is settled later, by comparisons that ignore letter case.
 */
#include "guardrails/record.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace cv::guardrails {
namespace {

// Each reader leaves `out` alone when the member is absent or null, and names the member
// (its path within the record) when it has another type.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // The pointer leads into `object` and is valid only while that lives unchanged.
  return &*it;
}

// `key` finds the member and `path` only names it in the error, as in "moderation: enabled: want a
// boolean".
Status readBool(const Json& object, std::string_view key, std::string_view path, bool& out) {
  const Json* v = member(object, key);
  if (!v) return ok();
  if (!v->is_boolean()) return fail(std::string(path) + ": want a boolean");
  out = v->get<bool>();
  return ok();
}

Status readString(const Json& object, std::string_view key, std::string_view path, std::string& out) {
  const Json* v = member(object, key);
  if (!v) return ok();
  if (!v->is_string()) return fail(std::string(path) + ": want a string");
  out = v->get<std::string>();
  return ok();
}

Status readStringList(const Json& object, std::string_view key, std::string_view path, std::vector<std::string>& out) {
  const Json* v = member(object, key);
  if (!v) return ok();
  const std::string want = std::string(path) + ": want a list of strings";
  if (!v->is_array()) return fail(want);
  // Collected apart and moved over at the end, so a bad item halfway leaves `out` as it was. An
  // empty list is valid and replaces what was there.
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (!item.is_string()) return fail(want);
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return ok();
}

Status readActionMap(const Json& object, std::string_view key, std::string_view path,
                     std::map<std::string, std::string>& out) {
  const Json* v = member(object, key);
  if (!v) return ok();
  const std::string want = std::string(path) + ": want an object of strings";
  if (!v->is_object()) return fail(want);
  std::map<std::string, std::string> actions;
  for (const auto& [code, action] : v->items()) {
    if (!action.is_string()) return fail(want);
    actions[code] = action.get<std::string>();
  }
  out = std::move(actions);
  return ok();
}

// A sub-record: absent or null keeps the zero value; anything but an object is an error.
const Json* subRecord(const Json& object, std::string_view key, Status& status) {
  const Json* v = member(object, key);
  // Null comes back both for an absent member and for one of the wrong type. Only `status` tells
  // them apart, so callers return it whenever they get null.
  if (v && !v->is_object()) status = fail(std::string(key) + ": want an object");
  return v && v->is_object() ? v : nullptr;
}

// A failure can leave `m` partly filled. That does no harm because readGuardrails then drops the
// whole record.
Status readModeration(const Json& object, Moderation& m) {
  Status st;
  const Json* v = subRecord(object, "moderation", st);
  if (!v) return st;
  if (st = readBool(*v, "enabled", "moderation: enabled", m.enabled); !st) return st;
  if (st = readString(*v, "model", "moderation: model", m.model); !st) return st;
  if (st = readString(*v, "fail_mode", "moderation: fail_mode", m.failMode); !st) return st;
  if (st = readActionMap(*v, "input", "moderation: input", m.input); !st) return st;
  return readActionMap(*v, "output", "moderation: output", m.output);
}

// Injection and PIIModel share their fields.
template <class ModelCheck>
Status readModelCheck(const Json& object, std::string_view key, ModelCheck& c) {
  Status st;
  const Json* v = subRecord(object, key, st);
  if (!v) return st;
  // Prefixes the member's name so that an error tells the two records apart, for example
  // "injection: action: want a string".
  const std::string prefix = std::string(key) + ": ";
  if (st = readBool(*v, "enabled", prefix + "enabled", c.enabled); !st) return st;
  if (st = readString(*v, "action", prefix + "action", c.action); !st) return st;
  if (st = readString(*v, "model", prefix + "model", c.model); !st) return st;
  return readString(*v, "fail_mode", prefix + "fail_mode", c.failMode);
}

Result<Guardrails> readGuardrails(const Json& object) {
  if (!object.is_object()) return fail("want an object");
  Guardrails g;
  if (auto st = readBool(object, "pii_redact", "pii_redact", g.piiRedact); !st) return fail(st.error());
  if (auto st = readStringList(object, "blocked_patterns", "blocked_patterns", g.blockedPatterns); !st)
    return fail(st.error());
  if (auto st = readString(object, "blocked_action", "blocked_action", g.blockedAction); !st) return fail(st.error());
  if (auto st = readModeration(object, g.moderation); !st) return fail(st.error());
  if (auto st = readModelCheck(object, "injection", g.injection); !st) return fail(st.error());
  if (auto st = readModelCheck(object, "pii_model", g.piiModel); !st) return fail(st.error());
  return g;
}

}  // namespace

// Any other action, including an empty or misspelled one, makes a match block instead of redact.
bool Guardrails::redactsBlocked() const { return equalFold(blockedAction, "redact"); }

// Counts patterns as configured, not as compiled: a list holding only "/[z-a]/" gives true
// although that pattern is skipped. Bodies are then still read, and one nested too deep is
// blocked.
bool Guardrails::patternChecks() const { return piiRedact || !blockedPatterns.empty(); }

Result<Guardrails> guardrailsFromJson(const Json& object) {
  auto g = readGuardrails(object);
  if (!g) return failWrap("guardrails", g.error());
  return g;
}

// An empty or unknown mode gives false, so failing closed has to be asked for by name.
bool failsClosed(std::string_view failMode) { return equalFold(failMode, "closed"); }

}  // namespace cv::guardrails
