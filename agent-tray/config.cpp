/*
 * Cleans up, completes and stores the agent's settings. Server addresses pass through
 * normalizeServerUrl, which answers with an empty string for anything it refuses, and
 * applyDefaults then fills blank fields, deriving some from others. ConfigStore keeps the result
 * as config.json in one directory, and ControlUrlSource shares the current control URL between
 * threads under its own lock.
 */
#include "agent-tray/config.hpp"

#include <locale.h>
#include <wctype.h>

#include "base/files.hpp"
#include "base/ip.hpp"
#include "base/text.hpp"
#include "net/url.hpp"
#include "platform/paths.hpp"

namespace cv::tray {

namespace {

// Unicode letter classes and lower-casing come from the C.UTF-8 locale, whatever the
// process locale is.
locale_t unicodeLocale() {
  // Created once, on first use, and kept for the life of the process. It is null if the system
  // lacks this locale, and toSubdomain then uses the process locale.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  return loc;
}

// U+00E9, for example, takes the two-byte branch and becomes C3 A9. The value is not checked for
// being a valid code point.
void appendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

}  // namespace

// Order counts: the same tunnels listed differently give another signature. One tunnel gives
// "1|a|localhost:1;", none gives "".
std::string configSignature(const DeviceConfig& config) {
  std::string sig;
  for (const auto& t : config.tunnels) sig += t.id + "|" + t.subdomain + "|" + t.localAddr + ";";
  return sig;
}

// "My PC!" becomes "my-pc-" and then "my-pc". Leading separators are dropped, but inner runs are
// kept, one dash per character.
std::string toSubdomain(std::string_view name) {
  locale_t loc = unicodeLocale();
  std::string out;
  while (!name.empty()) {
    Utf8Rune r = decodeUtf8(name);
    // An undecodable byte is skipped singly, so the loop always advances, and it counts as a
    // separator.
    size_t size = r.size == 0 ? 1 : r.size;
    uint32_t rune = r.size == 0 ? 0xFFFD : r.rune;
    name.remove_prefix(size);
    wint_t lower = loc ? towlower_l(wint_t(rune), loc) : towlower(wint_t(rune));
    bool keep = loc ? iswalnum_l(lower, loc) : iswalnum(lower);
    if (keep) appendUtf8(out, uint32_t(lower));
    else if (!out.empty()) out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.size() > kMaxSubdomainBytes) out.resize(kMaxSubdomainBytes);
  return out.empty() ? "device" : out;
}

bool isLoopbackHost(std::string_view host) {
  if (equalFold(host, "localhost") || host == "::1") return true;
  auto ip = Ipv4::parse(host);
  return ip && (ip->value >> 24) == 127;
}

std::string normalizeServerUrl(std::string_view text) {
  std::string s(trimSpace(text));
  if (s.empty()) return {};
  if (s.find("://") == std::string::npos) s = "https://" + s;
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (hasControlChars(s) || s.find_first_of(" \"'<>\\`") != std::string::npos) return {};
  auto url = net::Url::parse(s);
  if (!url || url->host.empty()) return {};
  if (url->scheme == "https") return s;
  if (url->scheme == "http" && isLoopbackHost(url->host)) return s;
  return {};
}

std::string controlDomain(std::string_view url) {
  auto parsed = net::Url::parse(url);
  if (!parsed || parsed->host.empty()) return kDefaultControlDomain;
  return parsed->host;
}

std::string defaultRelayAddr(std::string_view controlUrl) {
  return "relay." + controlDomain(controlUrl) + ":443";
}

// The order matters: relayAddr is derived from controlUrl, and subdomain from deviceId. Fields
// already set are left alone.
void applyDefaults(AppConfig& cfg, std::string_view hostName) {
  if (cfg.controlUrl.empty()) cfg.controlUrl = kDefaultControlUrl;
  if (cfg.relayAddr.empty()) cfg.relayAddr = defaultRelayAddr(cfg.controlUrl);
  if (cfg.localAddr.empty()) cfg.localAddr = kDefaultLocalAddr;
  if (cfg.meshPort == 0) cfg.meshPort = kDefaultMeshPort;
  if (cfg.deviceId.empty()) cfg.deviceId = hostName.empty() ? "unknown" : std::string(hostName);
  if (cfg.subdomain.empty()) cfg.subdomain = toSubdomain(cfg.deviceId);
}

std::string ConfigStore::path() const { return platform::joinPath(dir_, "config.json"); }

Result<AppConfig> ConfigStore::load() const {
  auto text = readFile(path());
  if (!text) return fail(text.error());
  auto cfg = configFromJson(*text);
  if (!cfg) return failWrap("parse " + path(), cfg.error());
  return cfg;
}

// Owner-only modes, because the settings include the sign-in token.
Status ConfigStore::save(const AppConfig& cfg) const {
  if (auto st = ensureDir(dir_, 0700); !st) return st;
  return writeFileAtomic(path(), configToJson(cfg) + "\n", 0600);
}

// Copies to the first free number from 1 to 999 and leaves the original in place.
Result<std::string> ConfigStore::keepAside() const {
  for (int n = 1; n < 1000; ++n) {
    std::string aside = path() + ".corrupt-" + std::to_string(n);
    if (fileExists(aside)) continue;
    auto text = readFile(path());
    if (!text) return fail(text.error());
    if (auto st = writeFileAtomic(aside, *text, 0600); !st) return fail(st.error());
    return aside;
  }
  return fail("keep " + path() + " aside: too many earlier copies");
}

std::string ControlUrlSource::get() const {
  std::lock_guard lock(mu_);
  return url_;
}

void ControlUrlSource::set(std::string url) {
  std::lock_guard lock(mu_);
  url_ = std::move(url);
}

// A value that is set but refused falls through to the next source, just like an empty one.
std::string startupControlUrl(std::string_view envValue, std::string_view machineValue) {
  if (auto u = normalizeServerUrl(envValue); !u.empty()) return u;
  if (auto u = normalizeServerUrl(machineValue); !u.empty()) return u;
  return kDefaultControlUrl;
}

}  // namespace cv::tray
