/*
 * Drives the adapter against fake WireGuard and network back ends and a hand-moved clock, so
 * retries and handshake ages are checked without real waiting. The fakes inject failures and
 * record what they were asked, while a log sink collects messages for counting. Tests whose setup
 * has to sleep run it on a second thread and move the clock from the first.
 */
#include "service/mesh/adapter.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/log.hpp"
#include "base/manual_clock.hpp"
#include "platform/fake/fake_adapter_config.hpp"
#include "platform/fake/fake_wireguard.hpp"

namespace cv::mesh {
namespace {

const std::string kPeer = "aa00000000000000000000000000000000000000000000000000000000000001";

// The adapter keeps references to the clock and both fakes, so they are declared before it and
// outlive it; its destructor still closes the device through them.
struct AdapterTest : ::testing::Test {
  ManualClock clock;
  platform::FakeWireGuardFactory wireguard;
  platform::FakeAdapterConfig net;
  // The key is 32 raw bytes of 0x07, which the setup test expects back as "07" repeated 32 times.
  MeshAdapter adapter{wireguard, net, clock, std::string(32, '\x07')};
  Context ctx;
  std::vector<std::string> logged;
  void SetUp() override {
    // Ties the fake interface list to the fake device, so creating or closing a device shows up in
    // what the adapter reads from net.
    wireguard.setInterfaceHook([this](const std::string& n, bool e, bool u) { net.followDevice(n, e, u); });
    log::setSink([this](std::string_view l) { logged.emplace_back(l); });
  }
  // The sink captures this fixture, so it is removed before the members it writes to are
  // destroyed.
  void TearDown() override { log::setSink(nullptr); }
  int count(std::string_view what) {
    int n = 0;
    // Adds 0 or 1 per line, so it counts matching lines, not occurrences.
    for (const auto& l : logged) n += l.find(what) != std::string::npos;
    return n;
  }
};

TEST_F(AdapterTest, SetupConfiguresKeyBringsUpAndLearnsPort) {
  // Has to be set before setup, which reads the port once, right after the device comes up.
  wireguard.setNextListenPort(43210);
  ASSERT_TRUE(adapter.setupInterface(ctx));
  auto dev = wireguard.last();
  EXPECT_EQ(wireguard.lastMtu(), 1420);
  EXPECT_EQ(dev->name(), "CorVane");
  // One text means the key and port go to the device in a single call.
  ASSERT_EQ(dev->texts().size(), 1u);
  std::string keyHex;
  for (int i = 0; i < 32; i++) keyHex += "07";
  // The configured port is 0, which leaves the choice to WireGuard; the real number, 43210, is
  // only learned by reading it back.
  EXPECT_EQ(dev->texts()[0], "private_key=" + keyHex + "\nlisten_port=0\n");
  EXPECT_TRUE(dev->isUp());
  EXPECT_EQ(adapter.listenPort(), 43210);
  // A second setup closes the leftover device first.
  ASSERT_TRUE(adapter.setupInterface(ctx));
  // dev still refers to the first device's state, so its closing can be seen after the second one
  // took over.
  EXPECT_TRUE(dev->closed());
  EXPECT_EQ(wireguard.liveDevices(), 1);
}

TEST_F(AdapterTest, RoutesThroughTheInterfaceGoWithItOnARebuild) {
  ASSERT_TRUE(adapter.setupInterface(ctx));
  Ipv4 meshIp = *Ipv4::parse("100.64.0.2");
  ASSERT_TRUE(adapter.assignIp(ctx, meshIp));
  Cidr subnet = *Cidr::parse("10.1.0.0/16");
  auto added = net.addRoute(ctx, "CorVane", subnet);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, platform::RouteAdd::Added);
  auto again = net.addRoute(ctx, "CorVane", *Cidr::parse("10.1.7.7/16"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, platform::RouteAdd::AlreadyExists) << "the same network, written with host bits";
  auto before = net.routes(ctx, "CorVane");
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0].toString(), "10.1.0.0/16");
  // No LAN routes are passed, so the route can only vanish along with the interface.
  ASSERT_TRUE(adapter.rebuild(ctx, meshIp, {}));
  auto after = net.routes(ctx, "CorVane");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty()) << "the old link took its routes with it; the owner adds them again";
}

TEST_F(AdapterTest, CreateRetriesTwiceWithOneSecondWaits) {
  wireguard.failCreates(2);
  // Setup blocks in its retry wait until the clock moves, hence the second thread.
  auto done = std::async(std::launch::async, [&] { return adapter.setupInterface(ctx); });
  for (int i = 0; i < 2; i++) {
    // Advancing before the wait has begun would move the time too early and leave setup waiting
    // for a second that never comes, so the timer must be registered first.
    ASSERT_TRUE(clock.waitForTimers(1));
    clock.advance(std::chrono::seconds(1));
  }
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(count("CreateTUN failed (attempt 1/3)"), 1);
  EXPECT_EQ(count("CreateTUN failed (attempt 2/3)"), 1);
  // Two failures and the success that follows make three attempts.
  EXPECT_EQ(wireguard.createAttempts(), 3);
}

// The cases share one adapter, so each also shows that setup can be run again after the previous
// failure.
TEST_F(AdapterTest, SetupFailuresCloseTheDeviceAndCarryTheirSentinel) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    const Error& sentinel;
  } cases[] = {
      {"create", [&] { wireguard.failCreates(3); }, errCreateTun()},
      {"configure", [&] { wireguard.failNextDeviceSet(); }, errUapiConfigure()},
      {"up", [&] { wireguard.failNextDeviceUp(); }, errDeviceUp()},
  };
  for (auto& c : cases) {
    c.arrange();
    auto done = std::async(std::launch::async, [&] { return adapter.setupInterface(ctx); });
    while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) clock.advance(std::chrono::seconds(1));
    auto st = done.get();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().is(c.sentinel)) << c.name << ": " << st.error().message();
    // Checks both sides of the cleanup: the created device was closed, and the handle never
    // received it.
    EXPECT_EQ(wireguard.liveDevices(), 0) << c.name;
    EXPECT_FALSE(adapter.hasDevice()) << c.name;
  }
}

TEST_F(AdapterTest, AssignIpChecksTheInterface) {
  ASSERT_TRUE(adapter.setupInterface(ctx));
  auto ip = *Ipv4::parse("100.64.0.2");
  ASSERT_TRUE(adapter.assignIp(ctx, ip));
  // The delete comes first even on a new interface, and the echo rule only after the add
  // succeeded.
  EXPECT_EQ(net.calls(), (std::vector<std::string>{"del CorVane 100.64.0.2/24", "add CorVane 100.64.0.2/24",
                                                   "echo CorVane 100.64.0.2"}));
  net.failNextAdd("Error: ipv4: Address already assigned.");
  auto st = adapter.assignIp(ctx, ip);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errAssignIp()));
  EXPECT_NE(st.error().message().find("Address already assigned"), std::string::npos);
  // The add now reports success while the address stays out of the interface list, which only the
  // final visibility check can notice.
  net.hideAddedAddresses(true);
  net.deleteAddress(ctx, "CorVane", ip, 24);
  st = adapter.assignIp(ctx, ip);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "assign mesh IP to interface failed: reported success but 100.64.0.2 is not visible on CorVane");
}

TEST_F(AdapterTest, InterfaceHasAddressOnlyWhenUpWithThatAddress) {
  auto ip = *Ipv4::parse("100.64.0.2");
  EXPECT_FALSE(adapter.interfaceHasAddress(ip));  // missing
  net.setInterfaces({{"CorVane", 5, false, {"100.64.0.2"}}});
  EXPECT_FALSE(adapter.interfaceHasAddress(ip));  // down
  net.setInterfaces({{"CorVane", 5, true, {"100.64.0.9"}}});
  EXPECT_FALSE(adapter.interfaceHasAddress(ip));  // another address
  // The wanted address is second in the list, so the whole list must be searched.
  net.setInterfaces({{"corvane", 4, true, {"100.64.0.2"}}, {"CorVane", 5, true, {"10.0.0.1", "100.64.0.2"}}});
  EXPECT_TRUE(adapter.interfaceHasAddress(ip));
}

TEST_F(AdapterTest, DeviceResponsiveNeedsANonEmptyGet) {
  // Having no device gives false without a log line, which is why the failed-heartbeat count below
  // is 1 and not 2.
  EXPECT_FALSE(adapter.deviceResponsive(ctx));
  ASSERT_TRUE(adapter.setupInterface(ctx));
  EXPECT_TRUE(adapter.deviceResponsive(ctx));
  wireguard.last()->emptyGets(true);
  EXPECT_FALSE(adapter.deviceResponsive(ctx));
  wireguard.last()->emptyGets(false);
  wireguard.last()->failGets(true);
  EXPECT_FALSE(adapter.deviceResponsive(ctx));
  EXPECT_EQ(count("device IpcGet returned empty config"), 1);
  EXPECT_EQ(count("device IpcGet heartbeat failed"), 1);
}

TEST_F(AdapterTest, HandshakeStall) {
  ASSERT_TRUE(adapter.setupInterface(ctx));  // device up at T0
  auto dev = wireguard.last();
  auto t0 = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  const auto threshold = std::chrono::seconds(300);

  dev->setHandshake(kPeer, t0 - 50);  // older than the device's start: the start counts
  clock.advance(std::chrono::seconds(200));
  EXPECT_FALSE(adapter.handshakeStallInfo(ctx, threshold).stalled);
  ASSERT_TRUE(dev->set("public_key=" + kPeer + "\nremove=true\n"));

  // The device has now been up for 1000 s, far past the threshold, so only the lack of peers keeps
  // it from counting as stalled.
  clock.advance(std::chrono::seconds(800));
  EXPECT_FALSE(adapter.handshakeStallInfo(ctx, threshold).stalled) << "no peers";

  dev->setHandshake(kPeer, 0);  // never: the device's start is the reference
  auto info = adapter.handshakeStallInfo(ctx, threshold);
  EXPECT_TRUE(info.stalled);
  // 200 s and 800 s of advances since the start.
  EXPECT_EQ(info.age, std::chrono::seconds(1000));

  dev->setHandshake(kPeer, t0 + 700);  // exactly 300 s ago: not beyond the threshold
  EXPECT_FALSE(adapter.handshakeStallInfo(ctx, threshold).stalled);
  // One second older makes the age 301 s, just over the limit.
  dev->setHandshake(kPeer, t0 + 699);
  EXPECT_TRUE(adapter.handshakeStallInfo(ctx, threshold).stalled);

  dev->failGets(true);
  // The last known handshake is over an hour old by now, yet an unreadable device reports no
  // stall; deviceResponsive covers that failure.
  clock.advance(std::chrono::hours(1));
  EXPECT_FALSE(adapter.handshakeStallInfo(ctx, threshold).stalled) << "unreadable";
}

TEST_F(AdapterTest, RebuildReplacesTheDeviceAndReassigns) {
  ASSERT_TRUE(adapter.setupInterface(ctx));
  auto ip = *Ipv4::parse("100.64.0.2");
  ASSERT_TRUE(adapter.assignIp(ctx, ip));
  auto old = wireguard.last();
  // The host route only has to be named for deletion; it need not have been added before.
  ASSERT_TRUE(adapter.rebuild(ctx, ip, {*Ipv4::parse("192.168.1.20")}));
  EXPECT_TRUE(old->closed());
  EXPECT_NE(wireguard.last(), old);
  EXPECT_TRUE(adapter.interfaceHasAddress(ip));
  auto calls = net.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "delroute 192.168.1.20"), calls.end());

  // Uses up every attempt of the rebuild's setup. The old device is closed before the first of
  // them, so a failed rebuild ends with no live device at all.
  wireguard.failCreates(3);
  auto done = std::async(std::launch::async, [&] { return adapter.rebuild(ctx, ip, {}); });
  while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) clock.advance(std::chrono::seconds(1));
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCreateTun()));
  EXPECT_EQ(wireguard.liveDevices(), 0);
}

}  // namespace
}  // namespace cv::mesh
