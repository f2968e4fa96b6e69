// The promises of platform/udp_socket.hpp, kept by the Linux sockets (real loopback
// datagrams) and by the in-memory fake alike.
#include "platform/udp_socket.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <future>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/manual_clock.hpp"
#include "platform/fake/fake_udp.hpp"
#include "platform/linux/udp_socket_linux.hpp"
#include "testing/case_name.hpp"

namespace cv::platform {
namespace {

using namespace std::chrono_literals;
using cv::testing::PrintTo;

// One implementation under test. The factory gets the fixture's clock, and blockingCalls tells
// blockedIn() how a waiting receive of this implementation looks from outside.
struct NetworkCase {
  std::string name;
  std::function<std::unique_ptr<UdpNetwork>(Clock&)> make;
  std::vector<long> blockingCalls;  // the system calls a receive waits in
};

// Waits (at most 10 s) until thread `tid` sits in one of `calls`, so that what the test does
// next reaches a receive that is really blocked rather than one about to look.
bool blockedIn(pid_t tid, const std::vector<long>& calls) {
  // The kernel starts this file with the number of the system call the thread is blocked in, or
  // with "running" when it is not blocked.
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (int i = 0; i < 2000; ++i) {
    auto text = readFile(path);
    long nr = -1;
    // When the file cannot be read or starts with a word, nr stays -1, which matches no call, and
    // the loop looks again: 2000 rounds of 5 ms make the 10 s.
    if (text) std::from_chars(text->data(), text->data() + text->size(), nr);
    if (std::find(calls.begin(), calls.end(), nr) != calls.end()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class UdpSockets : public ::testing::TestWithParam<NetworkCase> {
 protected:
  // Port 0 lets the system choose, so tests never compete for a fixed port. A failed bind is
  // recorded and gives null, which the caller must assert on before using the socket.
  std::unique_ptr<UdpSocket> bindLoopback() {
    auto s = net->bind("127.0.0.1", 0);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  static std::string addressOf(const UdpSocket& s) { return "127.0.0.1:" + std::to_string(s.localPort()); }

  // A receive on its own thread; finished() waits for it, at most 10 s.
  struct PendingReceive {
    // Borrowed: the socket must outlive this struct, because the future comes from std::async and
    // its destructor waits for the thread. Tests declare the socket first, so it is destroyed
    // last.
    UdpSocket* socket;
    pid_t tid;
    std::future<Result<UdpReceived>> result;
    Result<UdpReceived> finished() {
      // A plain get() would hang the whole test run if the receive never ended; the limit turns
      // that into a reported failure. Call this once, since get() empties the future.
      if (result.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the receive did not end";
        socket->close();  // so that the thread can be joined
        return fail("still blocked");
      }
      return result.get();
    }
  };
  // A receive on its own thread, once it waits in the system for a datagram.
  PendingReceive receiveInBackground(UdpSocket& s, const Context& ctx, std::optional<TimePoint> deadline) {
    // The future is taken before the promise moves into the thread. The lambda is mutable because
    // set_value() changes the captured promise.
    std::promise<pid_t> tid;
    auto started = tid.get_future();
    // The thread holds its own copy of ctx, and the cancel test relies on a cancel() of the
    // caller's Context reaching that copy. The buffer lives on the thread's stack, so only the
    // outcome can be examined afterwards, not the bytes.
    PendingReceive pending{&s, 0, std::async(std::launch::async, [&s, ctx, deadline, tid = std::move(tid)]() mutable {
                             // The kernel's thread id, because /proc/self/task names its folders
                             // by it; std::thread::id would not do.
                             tid.set_value(pid_t(::syscall(SYS_gettid)));
                             char buf[64];
                             return s.receiveFrom(ctx, buf, deadline);
                           })};
    pending.tid = started.get();
    // Returning only after this check means that a later cancel, close or clock step meets a
    // receive already waiting, not one that would notice the change on entry.
    EXPECT_TRUE(blockedIn(pending.tid, GetParam().blockingCalls)) << "the receive never blocked";
    return pending;
  }

  // Declared before net, which is built with a reference to it: members are built in this order
  // and destroyed in reverse, so the clock outlives the network.
  ManualClock clock;
  std::unique_ptr<UdpNetwork> net = GetParam().make(clock);
};

TEST_P(UdpSockets, DatagramsTravelBothWaysAndNameTheirSender) {
  auto a = bindLoopback();
  auto b = bindLoopback();
  ASSERT_TRUE(a && b);
  ASSERT_NE(a->localPort(), 0);
  ASSERT_NE(a->localPort(), b->localPort());

  ASSERT_TRUE(a->sendTo(addressOf(*b), "ping"));
  char buf[16];
  auto got = b->receiveFrom(Context(), buf);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(buf, got->bytes), "ping");
  EXPECT_EQ(got->from, addressOf(*a));
  EXPECT_FALSE(got->truncated);

  ASSERT_TRUE(b->sendTo(got->from, "pong"));
  // Sent right behind "pong", so the receiver must give two separate results, the second a success
  // with no bytes rather than an end or an error.
  ASSERT_TRUE(b->sendTo(got->from, ""));
  auto back = a->receiveFrom(Context(), buf);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(std::string(buf, back->bytes), "pong");
  EXPECT_EQ(back->from, addressOf(*b));
  auto empty = a->receiveFrom(Context(), buf);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->datagramBytes, 0u) << "an empty datagram is a datagram";
}

TEST_P(UdpSockets, ALargerDatagramIsCutToTheBufferAndSaysSo) {
  auto a = bindLoopback();
  auto b = bindLoopback();
  ASSERT_TRUE(a && b);
  std::string big(1000, 'x');
  // The marked start shows that the 10 bytes kept are the first ones, not just any 10 of the 1000.
  big.replace(0, 10, "0123456789");
  ASSERT_TRUE(a->sendTo(addressOf(*b), big));
  ASSERT_TRUE(a->sendTo(addressOf(*b), "next"));
  char buf[10];
  auto cut = b->receiveFrom(Context(), buf);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->bytes, 10u);
  EXPECT_EQ(cut->datagramBytes, 1000u);
  EXPECT_EQ(std::string(buf, cut->bytes), "0123456789");
  auto next = b->receiveFrom(Context(), buf);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(std::string(buf, next->bytes), "next") << "the rest of the cut datagram is gone, not read later";
  EXPECT_FALSE(next->truncated);
}

TEST_P(UdpSockets, ReceiveNowTakesWhatIsWaitingAndNeverWaits) {
  auto a = bindLoopback();
  auto b = bindLoopback();
  ASSERT_TRUE(a && b);
  char buf[16];
  auto none = b->receiveNow(buf);
  ASSERT_TRUE(none) << none.error().message();
  // Two layers: the Result succeeds and the optional inside is empty, so "nothing waiting" is not
  // an error. After close() the same call fails instead.
  EXPECT_FALSE(*none);

  ASSERT_TRUE(a->sendTo(addressOf(*b), "one"));
  ASSERT_TRUE(a->sendTo(addressOf(*b), "two"));
  // The first through the blocking receive: a loopback datagram is then surely queued.
  auto first = b->receiveFrom(Context(), buf);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(std::string(buf, first->bytes), "one");
  auto second = b->receiveNow(buf);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(std::string(buf, (*second)->bytes), "two");
  EXPECT_EQ((*second)->from, addressOf(*a));
  auto drained = b->receiveNow(buf);
  ASSERT_TRUE(drained);
  EXPECT_FALSE(*drained);

  b->close();
  auto closed = b->receiveNow(buf);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(errUdpClosed())) << closed.error().message();
}

TEST_P(UdpSockets, APassedDeadlineIsAnIoTimeout) {
  auto s = bindLoopback();
  ASSERT_TRUE(s);
  auto pending = receiveInBackground(*s, Context(), clock.now() + 5s);
  // The deadline runs on the manual clock, so the blocked receive must have left exactly one timer
  // there; without it, advancing the clock would wake nobody.
  ASSERT_EQ(clock.pendingTimers(), 1u) << "the receive never set its deadline";
  // Moves the clock exactly onto the deadline, so a deadline equal to the present time already
  // counts as passed.
  clock.advance(5s);
  auto got = pending.finished();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errUdpTimeout())) << got.error().message();
  EXPECT_EQ(got.error().message(), "i/o timeout");

  char buf[8];
  auto late = s->receiveFrom(Context(), buf, clock.now() - 1s);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(errUdpTimeout())) << "a deadline in the past fails at once";
}

TEST_P(UdpSockets, CancellingTheContextEndsABlockedReceive) {
  auto s = bindLoopback();
  ASSERT_TRUE(s);
  Context ctx;
  // Without a deadline, only the cancel can end this receive.
  auto pending = receiveInBackground(*s, ctx, std::nullopt);
  ctx.cancel();
  auto got = pending.finished();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errCanceled())) << got.error().message();
  EXPECT_FALSE(got.error().is(errUdpTimeout()));

  // The socket still works after a cancelled receive.
  auto other = bindLoopback();
  ASSERT_TRUE(other && other->sendTo(addressOf(*s), "after"));
  char buf[8];
  auto after = s->receiveFrom(Context(), buf);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(std::string(buf, after->bytes), "after");
}

TEST_P(UdpSockets, CloseFromAnotherThreadEndsABlockedReceive) {
  auto s = bindLoopback();
  ASSERT_TRUE(s);
  auto pending = receiveInBackground(*s, Context(), std::nullopt);
  // Runs on the test's thread while the receive blocks on its own.
  s->close();
  auto got = pending.finished();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errUdpClosed())) << got.error().message();

  char buf[4];
  EXPECT_TRUE(s->receiveFrom(Context(), buf).error().is(errUdpClosed()));
  // The address is well formed, so the error must come from the closed socket and not from
  // parsing.
  EXPECT_TRUE(s->sendTo("127.0.0.1:9", "x").error().is(errUdpClosed()));
  s->close();  // twice is harmless
}

TEST_P(UdpSockets, BadAddressesAreRefused) {
  auto s = bindLoopback();
  ASSERT_TRUE(s);
  // In turn: no colon; ports 0 and 65536 outside 1-65535; a plus sign from_chars does not take; an
  // empty host; an IPv6 host "::1" without brackets; a letter left after the digits.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:+5", ":5", "::1:5", "127.0.0.1:5x"}) {
    auto st = s->sendTo(bad, "x");
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), std::string("address ") + bad + ": want ip:port");
  }
  auto taken = net->bind("127.0.0.1", s->localPort());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), addressOf(*s).insert(0, "bind ") + ": Address already in use");
}

// Runs each TEST_P above once per network. A new implementation needs its own entry with the calls
// its receive blocks in, or receiveInBackground() reports that it never blocked. The last lambda
// puts the case name into the test's name, so names must differ.
INSTANTIATE_TEST_SUITE_P(
    Both, UdpSockets,
    ::testing::Values(NetworkCase{"Linux", [](Clock& c) { return std::unique_ptr<UdpNetwork>(new LinuxUdpNetwork(c)); },
                                  {SYS_poll, SYS_ppoll}},
                      NetworkCase{"Fake", [](Clock& c) { return std::unique_ptr<UdpNetwork>(new FakeUdpNetwork(c)); },
                                  {SYS_futex}}),
    [](const auto& info) { return info.param.name; });

TEST(UdpAddress, ParsesAndFormatsBothFamilies) {
  auto v4 = parseUdpAddress("10.0.0.1:3478");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host, "10.0.0.1");
  EXPECT_EQ(v4->port, 3478);
  auto v6 = parseUdpAddress("[fd00::1]:41641");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "fd00::1");
  // The brackets removed by parsing come back, so the text survives the round trip.
  EXPECT_EQ(formatUdpAddress(v6->host, v6->port), "[fd00::1]:41641");
}

TEST(LinuxUdpSocket, Ipv6LoopbackNamesItsSenderInBrackets) {
  LinuxUdpNetwork net;
  auto a = net.bind("::1", 0);
  auto b = net.bind("::1", 0);
  // Machines without IPv6 skip the test instead of failing it; the reason shown is that of the
  // first bind that failed.
  if (!a || !b) GTEST_SKIP() << "no IPv6 loopback here: " << (a ? b.error() : a.error()).message();
  ASSERT_TRUE((*a)->sendTo(formatUdpAddress("::1", (*b)->localPort()), "six"));
  char buf[8];
  auto got = (*b)->receiveFrom(Context(), buf);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->from, "[::1]:" + std::to_string((*a)->localPort()));
}

}  // namespace
}  // namespace cv::platform
