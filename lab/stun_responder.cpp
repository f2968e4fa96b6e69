/*
 * Tells each sender of a STUN binding request the address it came from. The answer function keeps
 * no state of its own; UdpResponder owns the socket and the thread that calls it.
 */
#include "lab/stun_responder.hpp"

#include "nat/stun_message.hpp"

namespace cv::lab {

Result<std::unique_ptr<StunResponder>> startStunResponder(platform::UdpNetwork& network, const std::string& host,
                                                          int port) {
  return UdpResponder::start(network, host, port, "[lab-stun]", 512,
                             [](std::string_view bytes, const std::string& from) -> std::optional<std::string> {
                               auto id = nat::parseStunBindingRequest(bytes);
                               auto sender = platform::parseUdpAddress(from);
                               // No reply means silence on the wire: a datagram that does not
                               // parse as a binding request gets no error answer.
                               if (!id || !sender) return std::nullopt;
                               return nat::stunBindingSuccess(*id, sender->host, sender->port);
                             });
}

}  // namespace cv::lab
