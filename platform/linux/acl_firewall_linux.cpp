/*
 * Turns access-control rules into nft text and feeds it to nft on standard input. replace builds
 * one script from the table text and a line per rule, and falls back to separate runs when nft
 * rejects it. A pointer to the result slot travels with each rule, so a failure found while
 * building or running lands at the index the caller gave that rule, whatever order the chains
 * need.
 */
#include "platform/linux/acl_firewall_linux.hpp"

#include "platform/linux/nft_run.hpp"

#include <fmt/format.h>

#include "base/ip.hpp"
#include "base/text.hpp"
#include "platform/linux/wireguard_go.hpp"

namespace cv::platform {
namespace {

// nft wants the network form of a prefix ("10.2.0.0/16", not "10.2.0.5/16").
std::string nftAddress(const std::string& address) {
  if (address.find('/') == std::string::npos) return address;
  auto cidr = Cidr::parse(address);
  return cidr ? cidr->toString() : address;
}

// Gives a fragment that starts with its own space, so Any can add nothing and the command stays
// well formed. Ports 22 and 8000 to 8100 on TCP give " tcp dport { 22,8000-8100 }". ICMP and Any
// return before the ports are looked at.
std::string nftProtocolMatch(const AclRule& rule) {
  const char* name = nullptr;
  switch (rule.protocol) {
    case AclProtocol::Tcp: name = "tcp"; break;
    case AclProtocol::Udp: name = "udp"; break;
    case AclProtocol::Icmp: return " meta l4proto icmp";
    case AclProtocol::Any: return {};
  }
  // Inbound: this device's port; outbound: the peer's. Either way the destination port.
  if (rule.ports.empty()) return fmt::format(" meta l4proto {}", name);
  return fmt::format(" {} dport {{ {} }}", name, aclPortList(rule.ports));
}

// Both pointers are borrowed: the rule from the caller's set, the slot from the result vectors in
// replace. Those vectors must not be resized while a PendingRule is in use.
struct PendingRule {
  const AclRule* rule;
  Status* slot;
};

}  // namespace

// The name is placed between quotes in the script, hence the check first. Doubled braces are fmt's
// escape for a single one. nft applies a script as one transaction, so the old table goes and the
// new one arrives together.
Result<std::string> aclTableScript(const std::string& interfaceName) {
  if (auto st = checkInterfaceName(interfaceName); !st) return fail(st.error());
  // Declaring the table first makes the delete succeed when it did not exist yet.
  return fmt::format(
      "table inet {0} {{}}\n"
      "delete table inet {0}\n"
      "table inet {0} {{\n"
      "  chain input {{\n"
      "    type filter hook input priority filter; policy accept;\n"
      "    iifname \"{1}\" ct state established,related accept\n"
      "  }}\n"
      "  chain output {{\n"
      "    type filter hook output priority filter; policy accept;\n"
      "    oifname \"{1}\" ct state established,related accept\n"
      "  }}\n"
      "}}\n",
      kAclTable, interfaceName);
}

// Address and display name go into the text as they are, so both checks must pass before anything
// is formatted.
Result<std::string> aclRuleCommand(const AclRule& rule, const std::string& interfaceName) {
  if (auto st = checkInterfaceName(interfaceName); !st) return fail(st.error());
  if (auto st = checkAclRule(rule); !st) return fail(st.error());
  // The remote address is the source of inbound traffic and the destination of outbound traffic,
  // so chain, interface match and address match must switch together.
  bool inbound = rule.direction == AclDirection::Inbound;
  return fmt::format("add rule inet {} {} {} \"{}\" ip {} {}{} {} comment \"{}\"\n", kAclTable,
                     inbound ? "input" : "output", inbound ? "iifname" : "oifname", interfaceName,
                     inbound ? "saddr" : "daddr", nftAddress(rule.remoteAddress), nftProtocolMatch(rule),
                     rule.action == AclAction::Block ? "drop" : "accept", rule.displayName);
}

std::string aclDeleteScript() { return fmt::format("table inet {0} {{}}\ndelete table inet {0}\n", kAclTable); }

Status LinuxAclFirewall::runScript(const Context& ctx, std::string script) {
  return runNft(runner_, nft_, ctx, {"-f", "-"}, std::move(script));
}

void LinuxAclFirewall::flush(const Context& ctx) {
  // Best effort: a table that stays behind is replaced by the next install.
  (void)runScript(ctx, aclDeleteScript());
}

AclInstallResult LinuxAclFirewall::replace(const Context& ctx, const AclRuleSet& set) {
  AclInstallResult result;
  // Every slot starts as success and only failures are written later. The sizes are final here,
  // which keeps the slot pointers below valid.
  result.policyRules.assign(set.policyRules.size(), ok());
  result.peerBlocks.assign(set.peerBlocks.size(), ok());
  auto table = aclTableScript(set.interfaceName);
  if (!table) {
    for (auto& slot : result.policyRules) slot = fail(table.error());
    for (auto& slot : result.peerBlocks) slot = fail(table.error());
    return result;
  }

  // Chain order: deny rules, allow rules, then the default-deny peers.
  std::vector<PendingRule> ordered;
  // The first accept or drop that matches ends a chain, so the order decides. Pass 0 takes the
  // Block rules and pass 1 the others, each in the given order: Allow, Allow, Block, Allow is
  // written as 2, 0, 1, 3.
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = 0; i < set.policyRules.size(); ++i)
      if ((set.policyRules[i].action == AclAction::Block) == (pass == 0))
        ordered.push_back({&set.policyRules[i], &result.policyRules[i]});
  for (size_t i = 0; i < set.peerBlocks.size(); ++i) ordered.push_back({&set.peerBlocks[i], &result.peerBlocks[i]});

  std::string script = *table;
  std::vector<std::pair<std::string, Status*>> commands;
  for (const auto& pending : ordered) {
    auto command = aclRuleCommand(*pending.rule, set.interfaceName);
    // A rule that cannot be written fails alone and is left out of the script.
    if (!command) {
      *pending.slot = fail(command.error());
      continue;
    }
    script += *command;
    commands.emplace_back(std::move(*command), pending.slot);
  }
  if (runScript(ctx, script)) return result;

  // nft refused the whole script: a fresh table, then each rule on its own.
  if (auto st = runScript(ctx, *table); !st) {
    // No rule can be added without its table, so each rule that had a command gets this error;
    // those refused earlier keep their own.
    for (auto& [command, slot] : commands) *slot = fail(st.error());
    return result;
  }
  // "add rule" appends to the end of its chain, so single runs in this sequence keep deny before
  // allow.
  for (auto& [command, slot] : commands) *slot = runScript(ctx, command);
  return result;
}

}  // namespace cv::platform
