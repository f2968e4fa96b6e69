#include "net/url.hpp"

#include <arpa/inet.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <charconv>

#include "base/text.hpp"

namespace cv::net {
namespace {

int defaultPort(std::string_view scheme) {
  return scheme == "https" || scheme == "wss" ? 443 : 80;
}

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Letters, digits and the unreserved marks: what a DNS name or an IPv4 address consists of.
bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Spaces, control bytes and DEL never appear in a URL as written.
bool hasForbiddenByte(std::string_view s) {
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7f) return true;
  return false;
}

}  // namespace

Result<Url> Url::parse(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail("parse url " + goQuote(redactUrlText(text)) + ": " + std::string(why));
  };
  if (hasForbiddenByte(text)) return bad("invalid character in URL");

  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("not an absolute URL");
  for (size_t i = 0; i < sep; ++i)
    if (!isSchemeChar(text[i], i == 0)) return bad("invalid scheme");
  Url u;
  u.scheme = toLower(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "ws" && u.scheme != "wss")
    return bad("unsupported scheme " + goQuote(u.scheme));

  std::string_view rest = text.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);

  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userInfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }

  std::string_view portText;
  bool hasPortColon = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    u.host = std::string(authority.substr(1, close - 1));
    in6_addr addr;
    if (inet_pton(AF_INET6, u.host.c_str(), &addr) != 1) return bad("invalid IPv6 address " + goQuote(u.host));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("invalid port " + goQuote(after));
      hasPortColon = true;
      portText = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      hasPortColon = true;
      portText = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
    }
    u.host = std::string(authority);
    for (char c : u.host)
      if (!isHostChar(c)) return bad("invalid character in host " + goQuote(u.host));
  }
  if (u.host.empty()) return bad("missing host");

  u.port = defaultPort(u.scheme);
  if (hasPortColon && !portText.empty()) {
    int port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535)
      return bad("invalid port " + goQuote(portText));
    u.port = port;
    u.explicitPort = true;
  }

  size_t question = tail.find('?');
  u.path = std::string(tail.substr(0, question));
  if (question != std::string_view::npos) u.rawQuery = std::string(tail.substr(question + 1));
  return u;
}

namespace {

constexpr std::string_view kRedacted = "xxxxx";

// "a=1&b&c=3" as "a=xxxxx&xxxxx&c=xxxxx": the names stay readable, no value survives.
std::string redactQuery(std::string_view query) {
  std::string out;
  for (size_t start = 0; start <= query.size();) {
    size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!out.empty() || start > 0) out += '&';
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      out.append(pair.substr(0, eq + 1)).append(kRedacted);
    } else if (!pair.empty()) {
      out.append(kRedacted);  // a bare value may be a secret as well
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string redactUserInfo(std::string_view userInfo) {
  size_t colon = userInfo.find(':');
  if (colon == std::string_view::npos) return std::string(userInfo);
  return std::string(userInfo.substr(0, colon + 1)) + std::string(kRedacted);
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}
}  // namespace

std::string Url::hostPort() const { return bracketed(host) + ":" + std::to_string(port); }

std::string Url::hostHeader() const { return explicitPort ? hostPort() : bracketed(host); }

std::string Url::requestTarget() const {
  std::string target = path.empty() ? "/" : path;
  if (!rawQuery.empty()) target += "?" + rawQuery;
  return target;
}

std::string Url::toString() const {
  std::string s = scheme + "://";
  if (!userInfo.empty()) s += userInfo + "@";
  s += hostHeader() + path;
  if (!rawQuery.empty()) s += "?" + rawQuery;
  return s;
}

Url Url::withPath(std::string_view apiPath) const {
  Url joined = *this;
  while (joined.path.ends_with('/')) joined.path.pop_back();
  if (!apiPath.starts_with('/')) joined.path += '/';
  joined.path += apiPath;
  return joined;
}

std::string Url::redacted() const {
  Url copy = *this;
  copy.userInfo = redactUserInfo(userInfo);
  copy.rawQuery = redactQuery(rawQuery);
  return copy.toString();
}

Result<std::string> joinUrl(std::string_view base, std::string_view apiPath) {
  auto url = Url::parse(base);
  if (!url) return fail(url.error());
  return url->withPath(apiPath).toString();
}

std::string joinUrlOrBase(std::string_view base, std::string_view apiPath) {
  auto url = joinUrl(base, apiPath);
  return url ? std::move(*url) : std::string(base);
}

std::string encodePathSegment(std::string_view segment) {
  return boost::urls::encode(segment, boost::urls::unreserved_chars);
}

std::string encodeQuery(const std::map<std::string, std::string>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += encodePathSegment(key) + '=' + encodePathSegment(value);
  }
  return out;
}

std::string redactUrlText(std::string_view text) {
  if (size_t hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  std::string out(text);
  if (size_t question = text.find('?'); question != std::string_view::npos)
    out = std::string(text.substr(0, question + 1)) + redactQuery(text.substr(question + 1));
  // A password sits between "://" and the '@' that ends the authority.
  size_t sep = out.find("://");
  size_t start = sep == std::string::npos ? 0 : sep + 3;
  size_t authorityEnd = out.find_first_of("/?", start);
  size_t at = out.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
  if (at != std::string::npos && at >= start)
    out = out.substr(0, start) + redactUserInfo(std::string_view(out).substr(start, at - start)) + out.substr(at);
  return out;
}

}  // namespace cv::net
