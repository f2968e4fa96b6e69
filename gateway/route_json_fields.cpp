/*
 * Reads typed fields out of routing JSON for the parsers above it. The readers share member, which
 * makes null look like an absent key; they then leave the output untouched and report success, so
 * callers must set their defaults beforehand.
 */
#include "gateway/route_json_fields.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "base/text.hpp"

namespace cv::gateway {
namespace {

Error wrongType(std::string_view key, std::string_view want) {
  return Error("field " + goQuote(key) + ": want " + std::string(want));
}

}  // namespace

const Json* member(const Json& object, std::string_view key) {
  const Json* v = findKey(object, key);
  if (!v || v->is_null()) return nullptr;
  return v;
}

Status readString(const Json& object, std::string_view key, std::string& out) {
  const Json* v = member(object, key);
  if (!v) return ok();
  if (!v->is_string()) return fail(wrongType(key, "a string"));
  out = v->get<std::string>();
  return ok();
}

Status readInt(const Json& object, std::string_view key, int64_t& out) {
  const Json* v = member(object, key);
  if (!v) return ok();
  if (v->is_number_integer()) {
    // nlohmann counts unsigned values as integers too, and one above INT64_MAX would turn negative
    // in the conversion below.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return fail(wrongType(key, "a 64-bit integer"));
    out = v->get<int64_t>();
    return ok();
  }
  // 3.0 is a whole number written as a float; 3.5 is not.
  if (v->is_number_float()) {
    double d = v->get<double>();
    // The bound lies just under 2^63 (about 9.223e18), so the cast cannot overflow. 1500.0 gives
    // 1500, while 1.5 falls through to the error.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return ok();
    }
  }
  return fail(wrongType(key, "an integer"));
}

Status readBool(const Json& object, std::string_view key, bool& out) {
  const Json* v = member(object, key);
  if (!v) return ok();
  if (!v->is_boolean()) return fail(wrongType(key, "true or false"));
  out = v->get<bool>();
  return ok();
}

Result<Json> parseObject(std::string_view text, size_t limit) {
  // The length is tested before parsing, so oversized text costs no parse; exactly `limit` bytes
  // still pass.
  if (text.size() > limit) return fail("JSON of " + std::to_string(text.size()) + " bytes is over the limit of " +
                                       std::to_string(limit));
  auto doc = parseJson(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("JSON is not an object");
  return doc;
}

}  // namespace cv::gateway
