/*
 * Turns outside text into checked values or refuses it. Keys are decoded and encoded again,
 * endpoints are checked and split at the port, and subnets are reduced to their network before the
 * range checks.
 */
#include "service/mesh/registration_values.hpp"

#include "base/encoding.hpp"
#include "base/text.hpp"

namespace cv::mesh {

namespace {
const Cidr kMeshRange{Ipv4{0x64400000}, 10};  // 100.64.0.0/10
const Cidr kLoopback{Ipv4{0x7f000000}, 8};    // 127.0.0.0/8

bool overlaps(const Cidr& a, const Cidr& b) { return a.contains(b.network()) || b.contains(a.network()); }
}  // namespace

std::optional<WgKey> WgKey::fromBase64(std::string_view base64Key) {
  auto raw = base64Decode(base64Key);
  if (!raw || raw->size() != 32) return std::nullopt;
  return WgKey(hexEncode(*raw));
}

std::optional<WgKey> WgKey::fromHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto raw = hexDecode(hex);
  if (!raw) return std::nullopt;
  // Encoding again gives one lower-case form, so the same key compares equal however it was
  // written.
  return WgKey(hexEncode(*raw));
}

std::string WgKey::base64() const { return base64Encode(*hexDecode(hex_)); }

Result<Endpoint> Endpoint::parse(std::string_view text) {
  if (auto st = checkHostPort(text); !st) return fail(st.error());
  // The last colon is the port's, even for IPv6: in "[fd00::1]:51820" it is at index 9, after the
  // bracket.
  return Endpoint(std::string(text), text.rfind(':'));
}

bool Endpoint::hostIsAddress() const {
  auto h = host();
  return h.front() == '[' || Ipv4::parse(h).has_value();
}

Result<AdvertisedSubnet> checkAdvertisedSubnet(std::string_view text) {
  auto cidr = Cidr::parse(text);
  if (!cidr) return fail("not an IPv4 network in CIDR form");
  AdvertisedSubnet out{Cidr{cidr->network(), cidr->bits}, cidr->address != cidr->network()};
  // Checked before the overlaps, because a /0 holds both ranges and would otherwise be refused
  // with the mesh range message.
  if (out.cidr.bits == 0) return fail("a default route is not a subnet");
  if (overlaps(out.cidr, kMeshRange)) return fail("overlaps the mesh range " + kMeshRange.toString());
  if (overlaps(out.cidr, kLoopback)) return fail("overlaps loopback " + kLoopback.toString());
  return out;
}

std::string printableName(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

}  // namespace cv::mesh
