/*
 * Parses and prints JSON and reads single fields with a fallback. Both parse functions share one
 * template that measures nesting before any value is built and turns parser exceptions into
 * errors; the printers share one escaping pass over the finished text. The field readers look up
 * keys through findKey and report no failure: a missing key or a wrong type gives the fallback.
 */
#include "base/json.hpp"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <cstdint>

#include "base/text.hpp"

namespace cv {
namespace {

// The dump never puts these bytes outside strings, so a plain substitution is exact.
std::string goEscape(std::string text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
             (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; the extra 2 and the loop's own step
      // pass all three bytes.
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  return out;
}

template <class J>
Result<J> parse(std::string_view text) {
  if (jsonNestsDeeperThan(text, kMaxJsonDepth))
    return fail(fmt::format("invalid JSON: nested deeper than {} levels", kMaxJsonDepth));
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace

// Strings are skipped. Up to the first byte the parser rejects the text is valid JSON, so
// the string bounds seen here are the parser's own and the parser never nests deeper than
// this finds.
bool jsonNestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      // The byte after a backslash is skipped, so an escaped quote does not end the string.
      if (c == '\\') i++;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With limit 2, "[[1]]" passes and the third bracket of "[[[" returns true.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
  }
  return false;
}

Result<Json> parseJson(std::string_view text) { return parse<Json>(text); }
Result<OrderedJson> parseOrderedJson(std::string_view text) { return parse<OrderedJson>(text); }

std::string jsonCompact(const Json& v) {
  // The replace handler turns invalid UTF-8 into U+FFFD where the default would throw.
  return goEscape(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
std::string jsonCompact(const OrderedJson& v) {
  return goEscape(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
std::string jsonIndent(const Json& v) {
  return goEscape(v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}
std::string jsonIndent(const OrderedJson& v) {
  return goEscape(v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

// An exact key wins over one that only equalFold accepts: in {"ID":1,"id":2}, "id" gives 2. The
// pointer leads into object, so it must not outlive it.
const Json* findKey(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (equalFold(it.key(), key)) return &it.value();
  return nullptr;
}

std::string jsonString(const Json& object, std::string_view key, std::string fallback) {
  const Json* v = findKey(object, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

int64_t jsonInt(const Json& object, std::string_view key, int64_t fallback) {
  const Json* v = findKey(object, key);
  if (!v) return fallback;
  // Tested first because is_number_integer() is true for unsigned values too, and
  // 9223372036854775808 would come out negative.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    return u > uint64_t(INT64_MAX) ? fallback : int64_t(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    // Out of range, the conversion would be undefined: such a number is no integer of ours.
    double d = v->get<double>();
    // The upper bound is 2^63, one past INT64_MAX, hence the strict comparison; NaN fails it and
    // gets the fallback.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return fallback;
    // The fraction is dropped toward zero: 2.9 gives 2 and -2.9 gives -2.
    return static_cast<int64_t>(d);
  }
  return fallback;
}

bool jsonBool(const Json& object, std::string_view key, bool fallback) {
  const Json* v = findKey(object, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

}  // namespace cv
