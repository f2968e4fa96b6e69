// NAT-PMP: request bytes, reply checks against hostile replies, the retry schedule on the
// manual clock, and a mapping with a scripted router on the in-memory network.
#include <gtest/gtest.h>

#include <thread>

#include "base/manual_clock.hpp"
#include "nat/natpmp.hpp"
#include "nat/natpmp_message.hpp"
#include "platform/fake/fake_udp.hpp"

namespace cv::nat {
namespace {

using namespace std::chrono_literals;

// Takes ints so that byte values above 127 can be written plainly, then narrows each to a char.
std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int v : b) out.push_back(char(v));
  return out;
}

TEST(NatPmpMessage, RequestBytes) {
  EXPECT_EQ(natpmpExternalAddressRequest(), bytes({0, 0}));
  // 51820 is CA 6C, 51821 is CA 6D and 3600 is 00 00 0E 10; the two ports differ so that swapping
  // them would show.
  EXPECT_EQ(natpmpMapRequest(51820, 51821, 3600), bytes({0, 1, 0, 0, 0xCA, 0x6C, 0xCA, 0x6D, 0, 0, 0x0E, 0x10}));
  EXPECT_EQ(natpmpMapRequest(51820, 0, 0), bytes({0, 1, 0, 0, 0xCA, 0x6C, 0, 0, 0, 0, 0, 0}));
}

// Both samples have exactly the minimum length, 12 and 16 bytes, so the substr checks below fail
// for one missing byte.
TEST(NatPmpMessage, RepliesTable) {
  auto external = bytes({0, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 9});
  auto map = bytes({0, 129, 0, 0, 0, 0, 0, 9, 0xCA, 0x6C, 0xCA, 0x6E, 0, 0, 0x0E, 0x10});
  EXPECT_EQ(*parseNatPmpExternalAddress(external), "203.0.113.9");
  EXPECT_EQ(*parseNatPmpMapReply(map), 51822);
  EXPECT_EQ(parseNatPmpExternalAddress(bytes({0, 128, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0})).error().message(),
            "external-address result 3");
  EXPECT_EQ(parseNatPmpMapReply(bytes({0, 129, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})).error().message(),
            "map result 2");
  EXPECT_FALSE(parseNatPmpExternalAddress(external.substr(0, 11)));
  EXPECT_FALSE(parseNatPmpMapReply(map.substr(0, 15)));

  struct Case {
    const char* name;
    std::string reply;
    bool answers;
  };
  auto mapRequest = natpmpMapRequest(1, 1, 1);
  // The external reply is padded with four bytes to 16, so only its opcode, 128 instead of 129,
  // can reject it.
  for (const auto& c : {Case{"map reply", map, true}, Case{"external reply to a map", external + "xxxx", false},
                        Case{"short", map.substr(0, 15), false}, Case{"empty", "", false},
                        Case{"one byte", bytes({0}), false}, Case{"opcode 1 without the reply bit", bytes({0, 1}), false}}) {
    EXPECT_EQ(natpmpReplyAnswers(c.reply, mapRequest, kNatPmpMapReplyBytes), c.answers) << c.name;
  }
}

// The waits add up to 7.75 s (250 + 500 + 1000 + 2000 + 4000 ms), but they run on the manual
// clock, so the test does not sit through them.
TEST(NatPmpExchange, RetriesWithDoublingWaitsThenNoResponse) {
  ManualClock clock;
  platform::FakeUdpNetwork net(clock);
  auto router = *net.bind("192.168.1.1", kNatPmpPort);  // silent
  auto socket = *net.bind("0.0.0.0", 0);
  NatPmpDeps deps{.network = net, .clock = clock};
  Result<std::string> got;
  std::jthread exchange([&] {
    got = natpmpExchange(Context(), deps, *socket, "192.168.1.1:5351", natpmpExternalAddressRequest(), 12);
  });
  for (auto wait : {250ms, 500ms, 1000ms, 2000ms, 4000ms}) {
    // Waiting for the timer first makes sure the exchange thread has set its wait. Advancing
    // earlier would move the clock before the deadline is computed, and that deadline would then
    // fall later than this loop expects.
    ASSERT_TRUE(clock.waitForTimerDue(wait)) << wait.count();
    clock.advance(wait);
  }
  // The other thread writes got, so it may be read only after the join.
  exchange.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no response");
  EXPECT_EQ(net.sent().size(), 5u);
}

// A router on the fake network that answers each request with the next scripted replies.
struct ScriptedRouter {
  ScriptedRouter(platform::FakeUdpNetwork& net, std::function<std::vector<std::string>(const std::string&)> answer)
      : socket(*net.bind("192.168.1.1", kNatPmpPort)), thread([this, answer] {
          std::array<char, 64> buf{};
          for (;;) {
            auto got = socket->receiveFrom(Context(), buf);
            if (!got) return;
            std::string request(buf.data(), got->bytes);
            for (const auto& r : answer(request)) (void)socket->sendTo(got->from, r);
          }
        }) {}
  // Closing makes the blocked receiveFrom fail, which ends the loop; otherwise the join in the
  // jthread's destructor would not return.
  ~ScriptedRouter() { socket->close(); }
  // Declared before thread, so it is bound before the loop starts and destroyed only after the
  // thread has been joined.
  std::unique_ptr<platform::UdpSocket> socket;
  std::jthread thread;
};

TEST(NatPmpMap, SkipsWrongOpcodeAndMapsWithExternalAddress) {
  platform::FakeUdpNetwork net;
  ScriptedRouter router(net, [](const std::string& req) -> std::vector<std::string> {
    // The first reply has opcode 129, so the exchange spends one try on it and reads the matching
    // reply on the next.
    if (req[1] == 0) return {bytes({0, 129, 0, 0}), bytes({0, 128, 0, 0, 0, 0, 0, 1, 198, 51, 100, 4})};
    return {bytes({0, 129, 0, 0, 0, 0, 0, 1, req[4], req[5], 0xCA, 0x6E, 0, 0, 0x0E, 0x10})};
  });
  // The real clock runs here, so a long first wait gives the router thread time to answer.
  NatPmpDeps deps{.network = net, .clock = systemClock(), .firstWait = 2s};
  auto got = natpmpMap(Context(), deps, "192.168.1.1", 51820, 51820, 3600);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->externalIp, "198.51.100.4");
  EXPECT_EQ(got->externalPort, 51822);
}

TEST(NatPmpMap, ResultCodesAndDeletion) {
  platform::FakeUdpNetwork net;
  ScriptedRouter router(net, [](const std::string& req) -> std::vector<std::string> {
    if (req[1] == 0) return {bytes({0, 128, 0, 0, 0, 0, 0, 1, 198, 51, 100, 4})};
    // Bytes 8 and 11 are the outer bytes of the lifetime: 3600 ends in 10 hex and is refused
    // below, 0 is accepted here.
    if (req[8] == 0 && req[11] == 0) return {bytes({0, 129, 0, 0, 0, 0, 0, 1, req[4], req[5], 0, 0, 0, 0, 0, 0})};
    return {bytes({0, 129, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})};  // refused: not authorised
  });
  NatPmpDeps deps{.network = net, .clock = systemClock(), .firstWait = 2s};
  auto refused = natpmpMap(Context(), deps, "192.168.1.1", 51820, 51820, 3600);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "map result 2");

  auto removed = natpmpMap(Context(), deps, "192.168.1.1", 51820, 0, 0);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->externalIp, "") << "no address is asked for a removal";
}

// No router is bound, and with one try of 1 ms a single clock step ends the exchange. The prefix
// in the message shows that the call stopped at the address request.
TEST(NatPmpMap, SilentRouterNamesTheStep) {
  ManualClock clock;
  platform::FakeUdpNetwork net(clock);
  NatPmpDeps deps{.network = net, .clock = clock, .firstWait = 1ms, .tries = 1};
  Result<NatPmpMapped> got;
  std::jthread call([&] { got = natpmpMap(Context(), deps, "192.168.1.1", 51820, 51820, 3600); });
  ASSERT_TRUE(clock.waitForTimerDue(1ms));
  clock.advance(1ms);
  call.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "external-address: no response");
}

}  // namespace
}  // namespace cv::nat
