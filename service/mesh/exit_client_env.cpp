/*
 * Starts from the default settings and replaces the STUN host and the probe address with what the
 * environment gives. The probe's host and port are taken together or not at all, so a bad text
 * leaves both defaults in place.
 */
#include "service/mesh/exit_client_env.hpp"

#include <optional>
#include <utility>

#include "base/integer_text.hpp"
#include "base/ip.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace cv::mesh {
namespace {

// "a.b.c.d:port" with a strict IPv4 address and a port of 1 to 65535.
std::optional<std::pair<Ipv4, int>> parseProbeAddress(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = Ipv4::parse(text.substr(0, colon));
  auto portText = text.substr(colon + 1);
  bool digits = !portText.empty() && portText.find_first_not_of("0123456789") == std::string_view::npos;
  auto port = digits ? parseInt64(portText) : std::nullopt;
  // The port is still 64 bits wide here, so 65536 is refused before the narrowing to int.
  if (!host || !port || *port < 1 || *port > 65535) return std::nullopt;
  return std::pair{*host, int(*port)};
}

}  // namespace

ExitClientSettings exitClientSettingsFromEnvironment(const EnvLookup& env) {
  ExitClientSettings settings;
  settings.stunHost = stunHostFromEnvironment(env);
  auto text = env(kExitProbeAddressEnv);
  if (!text) return settings;
  auto target = parseProbeAddress(*text);
  if (!target) {
    CV_LOG("[exit-client] {}={} is not an IPv4 address and port \u2014 keeping {}:{}", kExitProbeAddressEnv,
           goQuote(*text), settings.probeHost, settings.probePort);
    return settings;
  }
  settings.probeHost = target->first.toString();
  settings.probePort = target->second;
  return settings;
}

}  // namespace cv::mesh
