/*
 * Asks a STUN server for this device's mapped address with one request and one awaited reply. Both
 * addresses are resolved before a socket is bound, so a bad address or failed lookup sends
 * nothing. The resolved server address serves twice, as the destination and as the only sender
 * whose reply is accepted. The transaction id made for the request is then checked by
 * parseStunBindingResponse.
 */
#include "nat/stun_query.hpp"

#include <array>

#include "base/integer_text.hpp"
#include "base/ip.hpp"
#include "nat/peer_receive.hpp"
#include "nat/stun_message.hpp"
#include "net/crypto.hpp"

namespace cv::nat {
namespace {

constexpr size_t kStunReadBuffer = 512;

// "ip:port" of the server with its name looked up as IPv4.
Result<std::string> serverAddress(const Context& ctx, const StunQueryDeps& deps, const std::string& server) {
  auto parsed = platform::parseUdpAddress(server);
  if (!parsed) return fail(parsed.error());
  // A literal address needs no resolver, so `lookup` may be empty in that case.
  if (Ipv4::parse(parsed->host)) return server;
  if (!deps.lookup) return fail("no resolver for " + parsed->host);
  auto ip = deps.lookup(ctx, parsed->host);
  if (!ip) return fail(ip.error());
  // The resolver's answer is checked too, as the rest of the exchange handles IPv4 only.
  if (!Ipv4::parse(*ip)) return fail("not an IPv4 address: " + *ip);
  return platform::formatUdpAddress(*ip, parsed->port);
}

// The local side: an IPv4 address and a port, 0 meaning any.
Result<platform::UdpAddress> localAddress(const std::string& local) {
  auto colon = local.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address " + local);
  auto host = local.substr(0, colon);
  auto port = parseInt64(std::string_view(local).substr(colon + 1));
  if (!Ipv4::parse(host) || !port || *port < 0 || *port > 65535) return fail("invalid local address " + local);
  return platform::UdpAddress{host, int(*port)};
}

StunTransactionId newTransactionId() {
  StunTransactionId id{};
  auto bytes = net::randomBytes(id.size());
  for (size_t i = 0; i < id.size() && i < bytes.size(); i++) id[i] = uint8_t(bytes[i]);
  return id;
}

}  // namespace

Result<std::string> stunQuery(const Context& ctx, const StunQueryDeps& deps, const std::string& local,
                              const std::string& server) {
  // Taken before the name lookup, so time spent there shortens the wait for the reply.
  auto deadline = deps.clock.now() + deps.timeout;
  auto localAddr = localAddress(local);
  if (!localAddr) return failWrap("dial", localAddr.error());
  auto to = serverAddress(ctx, deps, server);
  if (!to) return failWrap("dial", to.error());
  auto socket = deps.network.bind(localAddr->host, localAddr->port);
  if (!socket) return failWrap("dial", socket.error());

  auto id = newTransactionId();
  // Sent once: a lost datagram ends in a read error at the deadline, and a retry is up to the
  // caller.
  if (auto st = (*socket)->sendTo(*to, stunBindingRequest(id)); !st) return failWrap("write", st.error());
  std::array<char, kStunReadBuffer> buffer{};
  auto got = receiveFromPeer(ctx, **socket, buffer, *to, deadline);
  if (!got) return failWrap("read", got.error());
  // Only the bytes received are passed on, not the zeros that fill the rest of the buffer.
  return parseStunBindingResponse(std::string_view(buffer.data(), got->bytes), id);
}

}  // namespace cv::nat
