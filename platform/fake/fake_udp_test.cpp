// What only the fake network does: scripted loss and held datagrams.
#include "platform/fake/fake_udp.hpp"

#include <gtest/gtest.h>

#include "base/manual_clock.hpp"

namespace cv::platform {
namespace {

using namespace std::chrono_literals;
using Fate = FakeUdpNetwork::Fate;

// Two sockets on a network with a hand-driven clock. Member order matters: the network refers to
// the clock, and the addresses are built from ports assigned at bind, here 40000 for a and 40001
// for b.
struct Pair {
  ManualClock clock;
  FakeUdpNetwork net{clock};
  std::unique_ptr<UdpSocket> a = *net.bind("10.0.0.1", 0);
  std::unique_ptr<UdpSocket> b = *net.bind("10.0.0.2", 0);
  std::string aAddr = "10.0.0.1:" + std::to_string(a->localPort());
  std::string bAddr = "10.0.0.2:" + std::to_string(b->localPort());

  // The datagram waiting at `s`, or errUdpTimeout when none is: the deadline is now, and a
  // datagram already there is handed out all the same.
  Result<std::string> next(UdpSocket& s) {
    char buf[64];
    auto got = s.receiveFrom(Context(), buf, clock.now());
    if (!got) return fail(got.error());
    return std::string(buf, got->bytes);
  }
};

TEST(FakeUdpNetwork, DroppedDatagramsNeverArriveAndAreRecorded) {
  Pair p;
  p.net.setRule([](const std::string&, const std::string&, std::string_view bytes) {
    return bytes.starts_with("lost") ? Fate::Drop : Fate::Deliver;
  });
  ASSERT_TRUE(p.a->sendTo(p.bAddr, "lost 1"));
  ASSERT_TRUE(p.a->sendTo(p.bAddr, "kept"));
  // The first datagram out is the second one sent, so the dropped one never entered the mailbox.
  EXPECT_EQ(p.next(*p.b).value_or(""), "kept");
  auto none = p.next(*p.b);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(errUdpTimeout()));

  // The log keeps sending order and includes the dropped datagram.
  auto sent = p.net.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].from, p.aAddr);
  EXPECT_EQ(sent[0].to, p.bAddr);
  EXPECT_EQ(sent[0].fate, Fate::Drop);
  EXPECT_EQ(sent[1].fate, Fate::Deliver);
}

TEST(FakeUdpNetwork, HeldDatagramsArriveInOrderWhenReleasedAfterLaterOnes) {
  Pair p;
  p.net.setRule([&](const std::string& from, const std::string&, std::string_view) {
    // Holds by sender, so b can still reach its own mailbox while everything from a is parked.
    return from == p.aAddr ? Fate::Hold : Fate::Deliver;
  });
  ASSERT_TRUE(p.a->sendTo(p.bAddr, "held 1"));
  ASSERT_TRUE(p.a->sendTo(p.bAddr, "held 2"));
  ASSERT_TRUE(p.b->sendTo(p.bAddr, "to itself"));
  EXPECT_EQ(p.next(*p.b).value_or(""), "to itself") << "held datagrams wait";
  // The mailbox is empty although two datagrams are parked for it.
  EXPECT_FALSE(p.next(*p.b));

  EXPECT_EQ(p.net.releaseHeld(), 2u);
  EXPECT_EQ(p.next(*p.b).value_or(""), "held 1");
  EXPECT_EQ(p.next(*p.b).value_or(""), "held 2");
  // The first release emptied the held list, so nothing is delivered twice.
  EXPECT_EQ(p.net.releaseHeld(), 0u);
}

TEST(FakeUdpNetwork, AWildcardSocketTakesItsPortOnAnyHostAndUnboundAddressesLoseDatagrams) {
  Pair p;
  auto any = p.net.bind("0.0.0.0", 3478);
  ASSERT_TRUE(any);
  // No socket is bound to this host, so the lookup falls back to the wildcard at port 3478.
  ASSERT_TRUE(p.a->sendTo("192.0.2.7:3478", "stun"));
  // The neighbouring port has no wildcard socket. The send succeeds all the same, as losing a
  // datagram is no error to the sender.
  ASSERT_TRUE(p.a->sendTo("192.0.2.7:3479", "nobody"));
  char buf[8];
  auto got = (*any)->receiveFrom(Context(), buf, p.clock.now());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(buf, got->bytes), "stun");
  // Shows that "nobody" did not end up in the wildcard's mailbox.
  EXPECT_FALSE((*any)->receiveFrom(Context(), buf, p.clock.now()));

  // A closed socket's address is free again, and what is sent there is lost.
  p.b->close();
  // Sent while the address is unbound, between the close and the new bind.
  ASSERT_TRUE(p.a->sendTo(p.bAddr, "gone"));
  // The closed socket still knows its port, and binding it again works because close() freed the
  // address.
  auto again = p.net.bind("10.0.0.2", p.b->localPort());
  ASSERT_TRUE(again) << again.error().message();
  // The new socket starts with a fresh mailbox, so "gone" must not appear in it.
  EXPECT_FALSE((*again)->receiveFrom(Context(), buf, p.clock.now())) << "a datagram outlived its socket";
}

}  // namespace
}  // namespace cv::platform
