/*
 * Checks that the handle stays usable while the device behind it is swapped, and that subscribers
 * are told about the new one. Devices come from a fake factory, whose state objects remain
 * readable after a device is closed. The later tests cover hook order and failures, then ending a
 * subscription from another thread, from inside its own hook and after the handle is gone.
 */
#include "service/mesh/device_handle.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "base/log.hpp"
#include "platform/fake/fake_wireguard.hpp"

namespace cv::mesh {
namespace {

using namespace std::chrono_literals;

const std::string kPeerHex = "0101010101010101010101010101010101010101010101010101010101010101";
const std::string kPeerText = "public_key=" + kPeerHex + "\npersistent_keepalive_interval=25\n";

struct DeviceHandleTest : ::testing::Test {
  platform::FakeWireGuardFactory wireguard;
  DeviceHandle handle{"CorVane"};
  Context ctx;
  // Log lines can come from the threads the tests start, so the sink and logLines share this lock.
  std::mutex logMu;
  std::vector<std::string> logged;

  void SetUp() override {
    log::setSink([this](std::string_view l) {
      std::lock_guard lock(logMu);
      logged.emplace_back(l);
    });
  }
  void TearDown() override { log::setSink(nullptr); }
  // Returns the fake's state rather than the device, so a test can inspect what was sent without
  // holding the device itself.
  std::shared_ptr<platform::FakeWireGuardState> installNew() {
    auto dev = wireguard.createTun(ctx, "CorVane", 1420);
    EXPECT_TRUE(dev);
    handle.install(std::shared_ptr<platform::WireGuardDevice>(std::move(*dev)));
    return wireguard.last();
  }
  std::vector<std::string> logLines() {
    // Hands out a copy, so callers can search it without the lock.
    std::lock_guard lock(logMu);
    return logged;
  }
};

TEST_F(DeviceHandleTest, CallsReachTheCurrentDeviceAndFailCleanlyWithoutOne) {
  // An ASSERT inside a lambda leaves only the lambda, so the test goes on after a failed check
  // here.
  auto expectNoDevice = [&](const char* when) {
    EXPECT_FALSE(handle.hasDevice()) << when;
    auto set = handle.ipcSet(ctx, kPeerText);
    ASSERT_FALSE(set) << when;
    EXPECT_TRUE(set.error().is(errNoDevice())) << when << ": " << set.error().message();
    auto get = handle.ipcGet(ctx);
    ASSERT_FALSE(get) << when;
    EXPECT_TRUE(get.error().is(errNoDevice())) << when;
  };
  expectNoDevice("before the first device");

  auto first = installNew();
  ASSERT_TRUE(handle.ipcSet(ctx, kPeerText));
  EXPECT_EQ(first->texts().back(), kPeerText);

  // A rebuild: the old device is taken away and closed, a new one comes in its place.
  auto old = handle.release();
  ASSERT_TRUE(old);
  old->close();
  expectNoDevice("between the two devices");
  auto second = installNew();
  ASSERT_TRUE(handle.ipcSet(ctx, kPeerText));
  EXPECT_EQ(second->texts().back(), kPeerText);
  // The count of 1 is the text sent before the swap.
  EXPECT_EQ(first->texts().size(), 1u) << "nothing more went to the closed device";
  auto get = handle.ipcGet(ctx);
  ASSERT_TRUE(get);
  EXPECT_NE(get->find("public_key=" + kPeerHex), std::string::npos);

  handle.release()->close();
  expectNoDevice("after stop");
}

TEST_F(DeviceHandleTest, ReplacedHooksRunOnceEachAndOneFailingDoesNotStopTheOthers) {
  installNew();
  std::vector<std::string> ran;
  // The subscription must be kept in a variable, as dropping it would end it at once.
  auto reapply = handle.onReplaced("peers", [&](const Context& c, DeviceHandle& dev) {
    ran.push_back("peers");
    return dev.ipcSet(c, kPeerText);
  });
  auto failing = handle.onReplaced("exit client", [&](const Context&, DeviceHandle&) -> Status {
    ran.push_back("exit client");
    return fail("update allowed_ips: errno=-22");
  });
  auto throwing = handle.onReplaced("relay", [&](const Context&, DeviceHandle&) -> Status {
    ran.push_back("relay");
    throw std::runtime_error("bad relay state");
  });
  auto last = handle.onReplaced("acl", [&](const Context&, DeviceHandle&) {
    ran.push_back("acl");
    return ok();
  });

  // The new device has to be in place before notifyReplaced, since hooks configure it through the
  // handle and would otherwise get errNoDevice.
  handle.release()->close();
  auto fresh = installNew();
  // "peers" and "acl" succeed; the failing and the throwing hook are logged and left out of the
  // count.
  EXPECT_EQ(handle.notifyReplaced(ctx), 2);
  EXPECT_EQ(ran, (std::vector<std::string>{"peers", "exit client", "relay", "acl"}));
  EXPECT_EQ(fresh->texts().back(), kPeerText) << "the state was applied to the new device";
  auto lines = logLines();
  auto logged = [&](std::string_view what) {
    return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.find(what) != std::string::npos; });
  };
  EXPECT_TRUE(logged("[mesh] on device replaced: exit client: update allowed_ips: errno=-22"));
  EXPECT_TRUE(logged("[mesh] on device replaced: relay: threw: bad relay state"));

  // Ended subscriptions no longer run, whether reset or dropped.
  ran.clear();
  reapply.reset();
  { auto dropped = std::move(failing); }
  EXPECT_FALSE(reapply.active());
  // Of the two hooks left, "relay" still throws, so only "acl" counts.
  EXPECT_EQ(handle.notifyReplaced(ctx), 1);
  EXPECT_EQ(ran, (std::vector<std::string>{"relay", "acl"}));
}

TEST_F(DeviceHandleTest, EndingASubscriptionWaitsForItsRunningHook) {
  installNew();
  // entered tells the test that the hook is running; proceed holds it there until the test lets it
  // finish.
  std::promise<void> entered;
  std::promise<void> proceed;
  auto proceedFuture = proceed.get_future().share();
  // A plain bool is enough: the hook writes it before its entry is marked idle under the hub's
  // mutex, and the test reads it only after reset has seen that mark.
  bool finished = false;
  auto sub = handle.onReplaced("slow", [&](const Context&, DeviceHandle&) {
    entered.set_value();
    // The limit keeps a broken test from hanging forever.
    EXPECT_EQ(proceedFuture.wait_for(10s), std::future_status::ready);
    finished = true;
    return ok();
  });
  auto notify = std::async(std::launch::async, [&] { return handle.notifyReplaced(ctx); });
  // Without this wait, reset could run before the hook starts and would return at once, proving
  // nothing.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  auto ending = std::async(std::launch::async, [&] { sub.reset(); });
  EXPECT_EQ(ending.wait_for(100ms), std::future_status::timeout) << "the hook is still running";
  proceed.set_value();
  ASSERT_EQ(ending.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(finished);
  // The hook's success still counts although its subscription ended during the run.
  EXPECT_EQ(notify.get(), 1);

  // A hook may end its own subscription, and one that outlives its handle ends quietly.
  DeviceSubscription self;
  self = handle.onReplaced("once", [&](const Context&, DeviceHandle&) {
    // The hook runs on the thread that ends it, so remove does not wait; notifyReplaced holds its
    // own reference to the hook, which keeps it alive after its entry is erased.
    self.reset();
    return ok();
  });
  EXPECT_EQ(handle.notifyReplaced(ctx), 1);
  // The first run removed the only remaining subscription.
  EXPECT_EQ(handle.notifyReplaced(ctx), 0);
  auto orphan = std::make_unique<DeviceHandle>("CorVane");
  auto late = orphan->onReplaced("late", [](const Context&, DeviceHandle&) { return ok(); });
  // The subscription refers to the handle's hub weakly, so after this the reset below finds
  // nothing to remove and just clears itself.
  orphan.reset();
  late.reset();
}

}  // namespace
}  // namespace cv::mesh
