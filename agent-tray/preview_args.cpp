/*
 * Turns the preview's command line into options in two passes: the first sorts raw text into one
 * slot per option, the second checks values and combinations and builds the scripts. Because
 * values are checked only after the whole line is read, options may come in any order. Help
 * therefore wins over a bad value, but not over an unknown argument or a missing value. The first
 * problem found is returned as the error, without any partly filled options.
 */
#include "agent-tray/preview_args.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "base/integer_text.hpp"
#include "base/ip.hpp"
#include "base/text.hpp"

namespace cv::tray {

namespace {

// Values as typed, not yet checked. An absent one was not given, which is distinct from one given
// as empty text.
struct RawArgs {
  std::optional<std::string> configDir, tunnel, mesh, meshIp, meshPeers;
  bool help = false;
};

Result<RawArgs> splitArgs(const std::vector<std::string>& args) {
  RawArgs raw;
  // Pairs each name with the member that takes its value, so one loop serves them all and another
  // valued option needs only a member and an entry.
  const std::pair<std::string_view, std::optional<std::string> RawArgs::*> valued[] = {
      {"--config-dir", &RawArgs::configDir}, {"--tunnel", &RawArgs::tunnel}, {"--mesh", &RawArgs::mesh},
      {"--mesh-ip", &RawArgs::meshIp}, {"--mesh-peers", &RawArgs::meshPeers}};
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      raw.help = true;
      continue;
    }
    auto option = std::find_if(std::begin(valued), std::end(valued), [&](auto& v) { return v.first == args[i]; });
    if (option == std::end(valued)) return fail(fmt::format("unknown argument {}", goQuote(args[i])));
    if (i + 1 == args.size()) return fail(fmt::format("{} needs a value", args[i]));
    // Stepping over the value keeps it from being read as an option: in "--tunnel --help" the
    // second word is the tunnel's text. A repeated option replaces its earlier value.
    raw.*(option->second) = args[++i];
  }
  return raw;
}

// Needs raw.mesh to be set, as it is dereferenced without a test. The address and peer count stay
// as parseMeshScript left them unless their options were given.
Result<MeshScript> meshScript(const RawArgs& raw) {
  auto script = parseMeshScript(*raw.mesh);
  if (!script) return script;
  if (raw.meshIp) {
    if (auto ip = Ipv4::parse(*raw.meshIp); !ip) return fail(fmt::format("--mesh-ip {}: not an IPv4 address", goQuote(*raw.meshIp)));
    script->meshIp = *raw.meshIp;
  }
  if (raw.meshPeers) {
    auto peers = parseInt64(*raw.meshPeers);
    // The range is checked before the narrowing to int: 0 and 100000 pass, -1 and 100001 are
    // refused.
    if (!peers || *peers < 0 || *peers > 100000) return fail(fmt::format("--mesh-peers {}: not a peer count", goQuote(*raw.meshPeers)));
    script->peers = int(*peers);
  }
  return script;
}

}  // namespace

Result<PreviewOptions> parsePreviewArgs(const std::vector<std::string>& args, const platform::Paths& paths) {
  auto raw = splitArgs(args);
  if (!raw) return fail(raw.error());
  PreviewOptions options;
  options.help = raw->help;
  // Leaves before the settings folder is looked for, so help works without --config-dir and
  // APPDATA.
  if (options.help) return options;

  // An empty --config-dir counts as not given: with APPDATA set to /a the folder becomes
  // /a/corvane, without it the line is refused.
  if (raw->configDir && !raw->configDir->empty()) options.configDir = *raw->configDir;
  else if (auto appData = paths.env("APPDATA")) options.configDir = platform::joinPath(*appData, "corvane");
  else return fail("the settings folder is required: give --config-dir DIR or set APPDATA");

  if (raw->tunnel) {
    auto tunnel = parseTunnelScript(*raw->tunnel);
    if (!tunnel) return fail(tunnel.error());
    options.tunnel = *tunnel;
  }
  // Only meshScript reads these two, and it runs only with --mesh, so alone they would be silently
  // ignored.
  if ((raw->meshIp || raw->meshPeers) && !raw->mesh) return fail("--mesh-ip and --mesh-peers go with --mesh");
  if (raw->mesh) {
    auto mesh = meshScript(*raw);
    if (!mesh) return fail(mesh.error());
    options.mesh = *mesh;
  }
  return options;
}

std::string previewUsage() {
  // This is a format string: a literal brace added to the text must be doubled.
  return fmt::format(
      "usage: corvane-tray-preview (--config-dir DIR | with APPDATA set) [--tunnel STATE]\n"
      "                            [--mesh STATE[:REASON] [--mesh-ip IP] [--mesh-peers N]]\n"
      "\n"
      "Runs the tray agent as corvane does (its app, menu, sign-in, registration and settings)\n"
      "on the desktop's tray, with SCRIPTED tunnel and mesh states: no tunnel or mesh client\n"
      "connects anywhere; each reports the state given here when the app starts it. It is for\n"
      "looking at the tray in situations the real workers would produce; it is not part of\n"
      "the product.\n"
      "\n"
      "  --config-dir DIR       the settings folder (config.json, agent-tray.log); without it,\n"
      "                         \"corvane\" under APPDATA; with neither it refuses to start\n"
      "  --tunnel STATE         what every tunnel the control server lists reports once started,\n"
      "                         after \"Connecting…\": idle, connecting, connected or error:TEXT\n"
      "                         (\"error:relay rejected: invalid token\" is a relay refusing the\n"
      "                         token); without it no tunnels are run\n"
      "  --mesh STATE[:REASON]  what the mesh client reports after \"initializing\": initializing,\n"
      "                         running, service-down, interface-gone, control-plane-down,\n"
      "                         setup-failed or admin-disabled, with the reason text; the app\n"
      "                         makes the client when the settings have \"mesh_enabled\": true\n"
      "  --mesh-ip IP           the mesh address a running client reports (default {})\n"
      "  --mesh-peers N         the peer count a running client reports (default 1)\n",
      kScriptedMeshIp);
}

}  // namespace cv::tray
