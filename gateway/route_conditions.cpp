/*
 * Decides whether one configured condition holds for a request. matchCondition picks the attribute
 * out of the RouteCtx and hands it to cmpValue or cmpNum, except has_image, which it compares
 * itself; cmpValue leaves the ops that need no number to cmpStr. An unknown attribute or a number
 * that does not parse gives false, not an error.
 */
#include "gateway/route_conditions.hpp"

#include <charconv>
#include <optional>

#include "base/integer_text.hpp"
#include "base/text.hpp"

namespace cv::gateway {
namespace {

// The whole text as a decimal floating-point number (an optional sign, "inf" and "nan"
// included); none for anything else.
std::optional<double> parseDecimal(std::string_view text) {
  // std::from_chars accepts a leading minus but no plus, so the plus is dropped first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The end check matters: "13abc" converts to 13 without an error, but end stops at the "a".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return d;
}

template <class T>
std::optional<bool> compareOrdered(std::string_view op, T a, T b) {
  if (op == "eq") return a == b;
  if (op == "ne") return a != b;
  if (op == "gt") return a > b;
  if (op == "lt") return a < b;
  if (op == "gte") return a >= b;
  if (op == "lte") return a <= b;
  return std::nullopt;
}

}  // namespace

bool cmpValue(std::string_view attr, std::string_view op, std::string_view value) {
  std::string o = toLower(trimSpace(op));
  if (o == "gt" || o == "lt" || o == "gte" || o == "lte") {
    auto a = parseDecimal(trimSpace(attr));
    auto b = parseDecimal(trimSpace(value));
    if (!a || !b) return false;
    return compareOrdered(o, *a, *b).value_or(false);
  }
  return cmpStr(attr, op, value);
}

bool cmpStr(std::string_view attr, std::string_view op, std::string_view value) {
  attr = trimSpace(attr);
  std::string o = toLower(trimSpace(op));
  std::string_view v = trimSpace(value);
  if (o == "eq") return equalFold(attr, v);
  if (o == "ne") return !equalFold(attr, v);
  if (o == "in") {
    for (const auto& part : split(value, ','))
      if (equalFold(trimSpace(part), attr)) return true;
    return false;
  }
  // An empty value is found in every text, so it holds for any attribute that is not empty.
  if (o == "contains") return !attr.empty() && toLower(attr).find(toLower(v)) != std::string::npos;
  return false;
}

bool cmpNum(int64_t attr, std::string_view op, std::string_view value) {
  auto n = parseInt64(trimSpace(value));
  if (!n) return false;
  return compareOrdered(toLower(trimSpace(op)), attr, *n).value_or(false);
}

bool matchCondition(const Condition& c, const RouteCtx& rc) {
  std::string attr = toLower(trimSpace(c.attr));
  if (attr == "model") return cmpValue(rc.model, c.op, c.value);
  if (attr == "header") return cmpValue(rc.headerValue(c.key), c.op, c.value);
  if (attr == "end_user") return cmpValue(rc.endUser, c.op, c.value);
  if (attr == "metadata") {
    // Without a metadata map or the key, v stays empty, so "ne" against "x" holds and "eq" fails.
    std::string v;
    if (rc.metadata)
      if (auto it = rc.metadata->find(c.key); it != rc.metadata->end()) v = it->second;
    return cmpValue(v, c.op, c.value);
  }
  if (attr == "has_image") {
    // Any value other than "true" asks for a request without an image, so "no" works like "false".
    bool want = equalFold(trimSpace(c.value), "true");
    bool same = rc.hasImage == want;
    return equalFold(trimSpace(c.op), "ne") ? !same : same;
  }
  if (attr == "prompt_tokens") return cmpNum(rc.promptTokens, c.op, c.value);
  return false;
}

}  // namespace cv::gateway
