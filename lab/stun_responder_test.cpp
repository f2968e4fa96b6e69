// The lab's STUN responder on real loopback sockets, asked by the device's own STUN query.
#include "lab/stun_responder.hpp"

#include <gtest/gtest.h>

#include "nat/stun_message.hpp"
#include "nat/stun_query.hpp"
#include "platform/linux/udp_socket_linux.hpp"

namespace cv::lab {
namespace {

using namespace std::chrono_literals;

// The real query runs first; then a raw client sends two datagrams that deserve no answer ahead of
// one request.
TEST(StunResponder, TellsEachSenderItsOwnAddressAndDropsTheRest) {
  platform::LinuxUdpNetwork network;
  auto stun = startStunResponder(network, "127.0.0.1", 0);
  ASSERT_TRUE(stun) << stun.error().message();
  const auto server = "127.0.0.1:" + std::to_string((*stun)->port());

  // The server is a numeric address, so there is no name to look up.
  auto seen = nat::stunQuery(Context(), nat::StunQueryDeps{.network = network, .lookup = nullptr, .clock = systemClock()},
                             "127.0.0.1:0", server);
  ASSERT_TRUE(seen) << seen.error().message();
  // The query starts from port 0, so the system picks its port and only the host part is known
  // here.
  EXPECT_TRUE(seen->starts_with("127.0.0.1:")) << *seen;

  auto client = network.bind("127.0.0.1", 0);
  ASSERT_TRUE(client);
  const nat::StunTransactionId id{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  auto notRequest = nat::stunBindingSuccess(id, "1.2.3.4", 5);
  ASSERT_TRUE((*client)->sendTo(server, "not stun at all"));
  ASSERT_TRUE((*client)->sendTo(server, notRequest));
  ASSERT_TRUE((*client)->sendTo(server, nat::stunBindingRequest(id)));
  std::string buf(512, '\0');
  auto got = (*client)->receiveFrom(Context(), buf, systemClock().now() + 5s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*nat::parseStunBindingResponse(buf.substr(0, got->bytes), id),
            "127.0.0.1:" + std::to_string((*client)->localPort()))
      << "the first reply answers the request: the others were dropped";
}

}  // namespace
}  // namespace cv::lab
