/*
 * Finds the control server's host in a URL, compares control URLs, and keeps the process-wide
 * control domain. hostOf takes the URL apart by hand and answers with empty text for whatever it
 * cannot use, which controlDomain turns into the build's default. The active domain starts as that
 * same default and is read and replaced under one mutex.
 */
#include "service/control_domain.hpp"

#include <mutex>

#include "base/text.hpp"
#include "net/url.hpp"

#ifndef CV_DEFAULT_CONTROL_DOMAIN
#error "CV_DEFAULT_CONTROL_DOMAIN must be set by the build"
#endif

namespace cv::service {
namespace {

std::mutex activeMu;  // guards active()
// The static inside the function is built on first use, so it does not depend on start-up order.
// It returns a reference, so the caller must hold activeMu for as long as it uses it.
std::string& active() {
  static std::string domain(CV_DEFAULT_CONTROL_DOMAIN);
  return domain;
}

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool isPort(std::string_view p) {
  if (p.size() > 5) return false;
  for (char c : p)
    if (c < '0' || c > '9') return false;
  return true;
}

// The host of an absolute URL (or "//authority..."); empty when there is none or it is unusable.
std::string hostOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool scheme = true;
    // The text before the first colon counts as a scheme only if all of it fits. In "//host:80"
    // that text is "//host", so nothing is removed and the colon is left for the port.
    for (size_t i = 0; i < colon; i++) scheme = scheme && isSchemeChar(url[i], i == 0);
    if (scheme) url.remove_prefix(colon + 1);
  }
  if (url.substr(0, 2) != "//") return {};
  url.remove_prefix(2);
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  // Brackets are handled first because an IPv6 address holds colons of its own:
  // "[2001:db8::1]:443" gives "2001:db8::1".
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !isPort(rest.substr(1)))) return {};
    for (char c : host)
      if (!(isHostChar(c) || c == ':')) return {};
    return std::string(host);
  }
  auto portColon = authority.rfind(':');
  // Without a colon, substr takes the whole authority.
  host = authority.substr(0, portColon);
  if (portColon != std::string_view::npos && !isPort(authority.substr(portColon + 1))) return {};
  // Refusing other characters keeps spaces and line breaks out of addresses built from this host.
  for (char c : host)
    if (!isHostChar(c)) return {};
  return std::string(host);
}

}  // namespace

std::string_view defaultControlDomain() { return CV_DEFAULT_CONTROL_DOMAIN; }

std::string controlDomain(std::string_view controlUrl) {
  std::string host = hostOf(controlUrl);
  return host.empty() ? std::string(defaultControlDomain()) : host;
}

std::string defaultControlUrl() { return "https://" + std::string(defaultControlDomain()); }

std::string machineControlUrl(const platform::Paths& paths) {
  return paths.env("CV_CONTROL").value_or(defaultControlUrl());
}

namespace {
std::string comparableControlUrl(std::string_view text) {
  auto url = net::Url::parse(text);
  if (!url) return std::string(text);
  while (url->path.ends_with('/')) url->path.pop_back();
  return url->scheme + "://" + toLower(url->hostPort()) + url->path + "?" + url->rawQuery;
}
}  // namespace

bool sameControlServer(std::string_view a, std::string_view b) {
  return comparableControlUrl(a) == comparableControlUrl(b);
}

// Returns a copy made under the lock, so a later set cannot change what the caller holds.
std::string activeControlDomain() {
  std::lock_guard lock(activeMu);
  return active();
}

void setActiveControlDomain(std::string domain) {
  std::lock_guard lock(activeMu);
  active() = std::move(domain);
}

}  // namespace cv::service
