#pragma once
// NAT-PMP exchanges with the router: a request sent up to five times, each wait twice the
// one before, until a reply with the right opcode comes.
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/udp_socket.hpp"

namespace cv::nat {

inline constexpr int kNatPmpPort = 5351;

struct NatPmpDeps {
  platform::UdpNetwork& network;
  Clock& clock;  // the network's clock: reply waits run on it
  int serverPort = kNatPmpPort;
  Duration firstWait = std::chrono::milliseconds(250);
  int tries = 5;
};

// Sends `request` to `to` and gives the first reply from it that natpmpReplyAnswers, waiting
// firstWait, then twice that, and so on, `tries` times (one reply read per try, up to 64
// bytes). A send error ends at once with it; after the last try: "no response".
Result<std::string> natpmpExchange(const Context& ctx, const NatPmpDeps& deps, platform::UdpSocket& socket,
                                   const std::string& to, const std::string& request, size_t minBytes);

struct NatPmpMapped {
  std::string externalIp;  // empty when the lifetime was 0 (a removal)
  int externalPort = 0;
};

// Maps UDP `internalPort` on the router at `gateway` (an IPv4 or IPv6 address). With a
// positive lifetime the router's external address is asked first ("external-address: %w",
// "external-address result %d"); then the mapping ("map: %w", "map result %d"). Lifetime 0
// removes the mapping.
Result<NatPmpMapped> natpmpMap(const Context& ctx, const NatPmpDeps& deps, const std::string& gateway,
                               int internalPort, int suggestedPort, uint32_t lifetimeSec);

}  // namespace cv::nat
