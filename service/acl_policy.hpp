#pragma once
// The access policy the control server ships with a registration: rules that allow or deny
// traffic between this device and mesh addresses, and a default. Read from the raw JSON of
// the registration, with the rule list bounded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace cv::service {

// Rules past this many are not read (and a log line says so).
inline constexpr size_t kMaxAccessRules = 1000;

struct MeshAccessRule {
  std::string action;      // "allow" or "deny"
  std::string direction;   // "in" or "out"
  std::string targetIp;    // one remote IPv4 address
  std::string targetCidr;  // a remote IPv4 network; used when targetIp is empty
  std::string ports;       // "22", "22,80-90"; empty or "*": any
  std::string protocol;    // "tcp", "udp", "both", "icmp", "any" or empty
  int64_t priority = 0;    // carried and hashed, not used for enforcement
};

struct MeshAccessPolicy {
  int64_t version = 0;
  std::string defaultPolicy;  // "allow" or "deny"
  std::vector<MeshAccessRule> rules{};
};

struct ParsedAccessPolicy {
  MeshAccessPolicy policy{};
  size_t droppedRules = 0;  // rules past the limit
};

// Keys are matched in any letter case; a field of the wrong type reads as empty (zero). Fails
// when the text is not an object, "rules" is not a list or a rule is not an object.
Result<ParsedAccessPolicy> parseAccessPolicy(std::string_view json, size_t maxRules = kMaxAccessRules);

// The first 8 bytes of the SHA-256 of the policy's JSON (keys in the order of the fields
// above, empty target_ip/target_cidr left out), as 16 lower-case hex digits; empty for none.
std::string policyHash(const std::optional<MeshAccessPolicy>& policy);
std::string policyJson(const MeshAccessPolicy& policy);

// Four decimal numbers 0-255 separated by dots (leading zeros read), as a 32-bit number.
std::optional<uint32_t> ipv4ToInt(std::string_view ip);
// Whether `ip` lies in `cidr` ("a.b.c.d/n"; without "/n" the exact address). A length
// that does not read or exceeds 32 matches nothing; length 0 matches every address.
bool ipv4InCIDR(std::string_view ip, std::string_view cidr);

}  // namespace cv::service
