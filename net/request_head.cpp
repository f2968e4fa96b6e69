/*
 * Works on plain strings and header lists and keeps no state between calls. parseTarget cuts a
 * request target into host, path and query and decodes the path last, through decodePath.
 * framingError and hasToken walk comma-separated field values; framingError reports the first
 * problem it meets as text.
 */
#include "net/request_head.hpp"

#include "base/encoding.hpp"
#include "base/text.hpp"

namespace cv::net {

namespace {

// Percent-decoding for paths: unlike queries, '+' stays '+'. False on a bad escape.
bool decodePath(std::string_view raw, std::string& out) {
  out.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Both digits must lie inside the string: "a%4" has i = 1 and size 3, so it fails here. "%41"
    // gives 4 * 16 + 1 = 65, an "A".
    if (i + 2 >= raw.size() || hexDigitValue(raw[i + 1]) < 0 || hexDigitValue(raw[i + 2]) < 0) return false;
    out += static_cast<char>(hexDigitValue(raw[i + 1]) * 16 + hexDigitValue(raw[i + 2]));
    i += 2;
  }
  return true;
}

}  // namespace

bool hasToken(std::string_view list, std::string_view token) {
  for (const auto& part : split(list, ','))
    if (equalFold(trimSpace(part), token)) return true;
  return false;
}

std::string framingError(const Headers& h) {
  if (h.values("Host").size() > 1) return "more than one Host header";
  auto codings = h.values("Transfer-Encoding");
  if (codings.empty()) return {};
  if (h.has("Content-Length")) return "Transfer-Encoding together with Content-Length";
  // Carried across field lines, so "gzip" and "chunked" in two fields judge like "gzip, chunked".
  // Empty items don't replace it; a field with nothing but empty items leaves it "" and is
  // refused.
  std::string last;
  for (const auto& field : codings) {
    std::string_view rest = field;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) last = toLower(item);
    }
  }
  if (last != "chunked") return "the last transfer coding must be chunked";
  return {};
}

bool parseTarget(std::string_view target, Request& req) {
  req.target = std::string(target);
  if (target == "*") {
    req.path = req.rawPath = "*";
    return true;
  }
  if (!startsWith(target, "/")) {
    // Absolute form ("http://host/path"), as proxies send it.
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    auto rest = target.substr(scheme + 3);
    auto slash = rest.find_first_of("/?");
    req.host = std::string(rest.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  // Split before decoding, so an encoded question mark stays in the path: "/a%3Fb?c" gives path
  // "/a?b" and query "c".
  auto q = target.find('?');
  req.rawPath = std::string(target.substr(0, q));
  if (req.rawPath.empty()) req.rawPath = "/";
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  return decodePath(req.rawPath, req.path);
}

}  // namespace cv::net
