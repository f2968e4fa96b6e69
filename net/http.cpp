/*
 * Implements the field list, the in-memory reader and the query helpers that HTTP code on either
 * side builds on. Fields sit in one vector and lookups scan it with equalFold, so duplicates
 * survive and names match in any case. removeHopByHop works only through the public calls of that
 * list. readAll drains a Reader piece by piece and relies on 0 meaning the end. Queries are split
 * first and decoded afterwards, so an escaped separator stays part of its value. Nothing here
 * locks, so objects shared between threads need a lock held by their owner.
 */
#include "net/http.hpp"

#include "base/encoding.hpp"

#include <algorithm>
#include <cstring>

#include "base/text.hpp"

namespace cv::net {

// An absent field and one with an empty value both give ""; has() tells them apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); });
}

// The values are copies, so the result stays valid while the fields are changed or removed.
std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

// Setting X to 3 in [A, X=1, B, x=2] gives [A, X=3, B].
void Headers::set(std::string_view name, std::string_view value) {
  // Keeps the field where it first appeared, so the order of the others is unchanged.
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); });
  if (first == fields_.end()) {
    add(name, value);
    return;
  }
  // Only the value changes; the name keeps the spelling it was first added with.
  first->second = std::string(value);
  // Erasing starts one past this index, as the field just updated matches the name too and would
  // otherwise be removed.
  auto keep = first - fields_.begin();
  fields_.erase(std::remove_if(fields_.begin() + keep + 1, fields_.end(),
                               [&](const auto& f) { return equalFold(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

// Removes every field of that name and keeps the rest in order; an absent name changes nothing.
void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); }),
                fields_.end());
}

// Repeated fields count as one list. For "keep-alive, X-Hop" the token "x-hop" is found, because
// each part is trimmed before the comparison; part of a token doesn't match.
bool Headers::hasToken(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : fields_) {
    if (!equalFold(k, name)) continue;
    for (const auto& part : split(v, ','))
      if (equalFold(trimSpace(part), token)) return true;
  }
  return false;
}

// The context is captured by value so its error can be read when the hook fires. The stream is
// captured as a bare pointer, so the hook must not outlive it.
CancelHook InterruptibleStream::interruptOn(const Context& ctx) {
  return ctx.onCancel([this, ctx] { interrupt(ctx.err()); });
}

void removeHopByHop(Headers& headers) {
  static constexpr std::string_view kFixed[] = {"Connection", "Keep-Alive", "Proxy-Connection",
                                                "TE", "Trailer", "Transfer-Encoding",
                                                "Upgrade", "Proxy-Authenticate", "Proxy-Authorization"};
  // The names a Connection field lists are read before Connection itself goes.
  std::vector<std::string> named;
  for (const auto& value : headers.values("Connection"))
    for (const auto& token : split(value, ',')) {
      // Blank items are skipped: " x-hop , ,X-Other" names two fields, not three.
      auto name = trimSpace(token);
      if (!name.empty()) named.emplace_back(name);
    }
  for (auto name : kFixed) headers.remove(name);
  // A name that is also in the fixed list is already gone by now, and removing it again does
  // nothing.
  for (const auto& name : named) headers.remove(name);
}

// On failure the bytes gathered so far are discarded; the caller gets either the whole body or an
// error.
Result<std::string> readAll(Reader& r, size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so `out` never grows past the limit. A body of exactly `limit`
    // bytes passes, and one more byte fails.
    if (out.size() + *n > limit) return fail("body too large");
    out.append(buf, *n);
  }
}

// Once the data is used up each further call gives 0 again. A zero `cap` also gives 0, even with
// data left, so callers must pass a real buffer for 0 to mean the end.
Result<size_t> StringReader::read(char* buf, size_t cap) {
  size_t n = std::min(cap, data_.size() - pos_);
  if (n > 0) std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

// The result is a string literal, so it needs no freeing and stays valid. Unknown codes give "",
// not null, so it can be printed unchecked.
const char* statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {

// Plain range checks keep this independent of the locale. Bytes of 0x80 and above match none of
// them and so get escaped.
bool unreservedQueryChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

std::string urlEncodeQueryValue(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that the shift below gives an index from 0 to 15; a negative char would index
  // before the table. The byte 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if (unreservedQueryChar(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // This form suits queries, not paths. A literal '+' isn't in the unreserved set and becomes
      // "%2B", so urlDecode can tell the two apart.
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string urlDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      // Only correct for query text: in a path a '+' stands for itself.
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexDigitValue(s[i + 1]) >= 0 && hexDigitValue(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. Decoded output is not scanned again, so "%2541"
      // gives "%41".
      out += static_cast<char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2]));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      // A stray '%' is kept as written rather than dropping the rest of the value.
      out += c;
    }
  }
  return out;
}

std::multimap<std::string, std::string> parseQuery(std::string_view rawQuery) {
  std::multimap<std::string, std::string> out;
  // Splitting comes before decoding, so "a=x%26y" is one pair with the value "x&y".
  for (const auto& part : split(rawQuery, '&')) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    // Without '=' `eq` is npos and the whole part becomes the key. Only the first '=' divides, so
    // "a=b=c" gives the value "b=c".
    std::string key = urlDecode(std::string_view(part).substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : urlDecode(std::string_view(part).substr(eq + 1));
    // A multimap inserts after existing equal keys, which keeps repeated parameters in query
    // order.
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace cv::net
