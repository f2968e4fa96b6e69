/*
 * Asks a NAT-PMP gateway for a port mapping over one UDP socket. natpmpMap first asks for the
 * external address, then sends the map request, and both go through natpmpExchange, which resends
 * until a fitting reply arrives or the tries run out. With a lifetime of 0 the address step is
 * skipped and externalIp is left unset.
 */
#include "nat/natpmp.hpp"

#include <array>

#include "base/text.hpp"
#include "nat/natpmp_message.hpp"
#include "nat/peer_receive.hpp"

namespace cv::nat {
namespace {

constexpr size_t kNatPmpReadBuffer = 64;

// A result-code error stays as it is; anything else gets the step's prefix.
Error stepError(std::string_view step, const Error& e, std::string_view resultPrefix) {
  // Keeps the step from being named twice, as a result-code message already begins with it.
  if (startsWith(e.message(), resultPrefix)) return e;
  return e.wrap(step);
}

}  // namespace

Result<std::string> natpmpExchange(const Context& ctx, const NatPmpDeps& deps, platform::UdpSocket& socket,
                                   const std::string& to, const std::string& request, size_t minBytes) {
  Duration wait = deps.firstWait;
  std::array<char, kNatPmpReadBuffer> buffer{};
  // The wait doubles with each try: a first wait of 250 ms and three tries give 250, 500 and 1000
  // ms, 1.75 s in all.
  for (int attempt = 0; attempt < deps.tries; attempt++, wait *= 2) {
    if (auto st = socket.sendTo(to, request); !st) return fail(st.error());
    auto got = receiveFromPeer(ctx, socket, buffer, to, deps.clock.now() + wait);
    if (!got) {
      // Only an ended context stops the tries here; other receive errors count as silence and lead
      // to a resend.
      if (ctx.done()) return fail(ctx.err());
      continue;
    }
    std::string_view reply(buffer.data(), got->bytes);
    if (natpmpReplyAnswers(reply, request, minBytes)) return std::string(reply);
  }
  return fail("no response");
}

Result<NatPmpMapped> natpmpMap(const Context& ctx, const NatPmpDeps& deps, const std::string& gateway,
                               int internalPort, int suggestedPort, uint32_t lifetimeSec) {
  // A colon marks an IPv6 gateway, and the socket has to be bound in the same address family.
  auto socket = deps.network.bind(gateway.find(':') != std::string::npos ? "::" : "0.0.0.0", 0);
  if (!socket) return fail(socket.error());
  const auto to = platform::formatUdpAddress(gateway, deps.serverPort);
  NatPmpMapped mapped;
  if (lifetimeSec > 0) {
    auto reply = natpmpExchange(ctx, deps, **socket, to, natpmpExternalAddressRequest(), kNatPmpExternalReplyBytes);
    if (!reply) return fail(reply.error().wrap("external-address"));
    auto ip = parseNatPmpExternalAddress(*reply);
    if (!ip) return fail(stepError("external-address", ip.error(), "external-address result"));
    mapped.externalIp = *ip;
  }
  auto request = natpmpMapRequest(uint16_t(internalPort), uint16_t(suggestedPort), lifetimeSec);
  auto reply = natpmpExchange(ctx, deps, **socket, to, request, kNatPmpMapReplyBytes);
  if (!reply) return fail(reply.error().wrap("map"));
  auto port = parseNatPmpMapReply(*reply);
  if (!port) return fail(stepError("map", port.error(), "map result"));
  mapped.externalPort = *port;
  return mapped;
}

}  // namespace cv::nat
