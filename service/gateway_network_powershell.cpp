/*
 * Turns the gateway operations into PowerShell scripts built by platform::windows and runs them
 * through the ProcessRunner. Nothing is remembered between calls, so the callers keep track of
 * which NAT exists and which WAN was found. stopMeshForwarding and updateNatSources report success
 * without starting a process.
 */
#include "service/gateway_network_powershell.hpp"

#include "base/text.hpp"
#include "platform/windows/gateway_commands.hpp"
#include "platform/windows/netconfig_commands.hpp"
#include "service/ps_runner.hpp"

namespace cv::service {

namespace windows = platform::windows;

Result<std::string> PowerShellGatewayNetwork::detectWan(const Context& ctx, const std::string&) {
  auto r = runner_.run(ctx, platform::ProcessSpec{.argv = windows::powershellArgs(windows::wanAliasScript())});
  if (!r) return fail(r.error());
  // A process that ran but ended badly is a failure too: exit code 1 becomes "exit status 1", and
  // its output is not taken for an alias.
  if (auto st = r->status(); !st) return fail(st.error());
  auto alias = std::string(trimSpace(r->output));
  if (alias.empty()) return fail("no default route found");
  return alias;
}

Status PowerShellGatewayNetwork::enableForwarding(const Context& ctx, const platform::ForwardingScope& scope) {
  // Building the script can fail by itself; in that case nothing is run.
  auto script = windows::forwardingScript(scope.wan);
  if (!script) return fail(script.error());
  return runPS(runner_, ctx, *script);
}

Status PowerShellGatewayNetwork::stopMeshForwarding(const Context&, const std::string&) { return ok(); }

Status PowerShellGatewayNetwork::createNat(const Context& ctx, const platform::GatewayNat& nat) {
  (void)runPS(runner_, ctx, windows::natRemoveScript(nat.role));  // a leftover of an earlier run, if any
  if (auto st = runPS(runner_, ctx, windows::natCreateScript(nat.role)); !st) return failWrap("New-NetNat", st.error());
  return ok();
}

Status PowerShellGatewayNetwork::updateNatSources(const Context&, const platform::GatewayNat&) { return ok(); }

Status PowerShellGatewayNetwork::removeNat(const Context& ctx, platform::GatewayRole role) {
  // Unlike the removal inside createNat, a failure here is returned to the caller.
  return runPS(runner_, ctx, windows::natRemoveScript(role));
}

bool PowerShellGatewayNetwork::natCoversMeshPrefix(const Context& ctx) {
  // The script's exit status is the answer.
  return bool(runPS(runner_, ctx, windows::natCoversMeshPrefixScript()));
}

}  // namespace cv::service
