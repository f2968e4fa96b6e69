/*
 * Reads policy JSON into structs, writes them back in one fixed form for hashing, and tests IPv4
 * addresses against networks. Parsing takes the fields over without judging their values, so an
 * odd action or port text passes through to the code that builds firewall rules. Since the hash is
 * made from the rewritten JSON, inputs that differ only in spacing or key order hash alike.
 */
#include "service/acl_policy.hpp"

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/integer_text.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "net/crypto.hpp"

namespace cv::service {
namespace {

MeshAccessRule readRule(const Json& j) {
  return MeshAccessRule{
      .action = jsonString(j, "action"),
      .direction = jsonString(j, "direction"),
      .targetIp = jsonString(j, "target_ip"),
      .targetCidr = jsonString(j, "target_cidr"),
      .ports = jsonString(j, "ports"),
      .protocol = jsonString(j, "protocol"),
      .priority = jsonInt(j, "priority"),
  };
}

// Digits only (no sign, no spaces), as a number no larger than `max`.
std::optional<uint32_t> decimalUpTo(std::string_view text, int64_t max) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  auto n = parseInt64(text);
  // The comparison happens in 64 bits before the narrowing, so 256 with a maximum of 255 is
  // refused rather than wrapped.
  if (!n || *n > max) return std::nullopt;
  return uint32_t(*n);
}

}  // namespace

Result<ParsedAccessPolicy> parseAccessPolicy(std::string_view json, size_t maxRules) {
  auto j = parseJson(json);
  if (!j) return failWrap("access policy", j.error());
  if (!j->is_object()) return fail("access policy: not an object");
  ParsedAccessPolicy parsed;
  parsed.policy.version = jsonInt(*j, "version");
  parsed.policy.defaultPolicy = jsonString(*j, "default_policy");
  const Json* rules = findKey(*j, "rules");
  // A missing or null list means a policy without rules, not an error.
  if (!rules || rules->is_null()) return parsed;
  if (!rules->is_array()) return fail("access policy: \"rules\" is not a list");
  for (const auto& rule : *rules) {
    // This check comes before the limit, so a non-object past the limit still fails the whole
    // policy.
    if (!rule.is_object()) return fail("access policy: a rule is not an object");
    if (parsed.policy.rules.size() == maxRules) {
      parsed.droppedRules++;
      continue;
    }
    parsed.policy.rules.push_back(readRule(rule));
  }
  return parsed;
}

std::string policyJson(const MeshAccessPolicy& policy) {
  // OrderedJson keeps insertion order, so the order of the assignments below is part of the hashed
  // text; moving or adding one changes the hashes.
  OrderedJson rules = OrderedJson::array();
  for (const auto& r : policy.rules) {
    OrderedJson rule;
    rule["action"] = r.action;
    rule["direction"] = r.direction;
    if (!r.targetIp.empty()) rule["target_ip"] = r.targetIp;
    if (!r.targetCidr.empty()) rule["target_cidr"] = r.targetCidr;
    rule["ports"] = r.ports;
    rule["protocol"] = r.protocol;
    rule["priority"] = r.priority;
    rules.push_back(std::move(rule));
  }
  OrderedJson j;
  j["version"] = policy.version;
  j["default_policy"] = policy.defaultPolicy;
  j["rules"] = std::move(rules);
  return jsonCompact(j);
}

std::string policyHash(const std::optional<MeshAccessPolicy>& policy) {
  if (!policy) return {};
  // The cut is made on the raw digest, before hex encoding doubles 8 bytes to 16 digits.
  return hexEncode(net::sha256(policyJson(*policy)).substr(0, 8));
}

std::optional<uint32_t> ipv4ToInt(std::string_view ip) {
  auto parts = split(ip, '.');
  if (parts.size() != 4) return std::nullopt;
  uint32_t value = 0;
  for (const auto& part : parts) {
    auto n = decimalUpTo(part, 255);
    if (!n) return std::nullopt;
    value = (value << 8) | *n;
  }
  return value;
}

bool ipv4InCIDR(std::string_view ip, std::string_view cidr) {
  std::string_view network = cidr;
  uint32_t bits = 32;
  if (auto slash = cidr.find('/'); slash != std::string_view::npos) {
    network = cidr.substr(0, slash);
    auto length = decimalUpTo(cidr.substr(slash + 1), 32);
    if (!length) return false;
    bits = *length;
  }
  auto a = ipv4ToInt(ip);
  auto b = ipv4ToInt(network);
  if (!a || !b) return false;
  // Shifting a 32-bit value by 32 is undefined in C++, so length 0 must be answered before the
  // mask is built.
  if (bits == 0) return true;
  uint32_t mask = ~uint32_t(0) << (32 - bits);
  return (*a & mask) == (*b & mask);
}

}  // namespace cv::service
