/*
 * Checks the relay port manager's moves between UDP 51820, UDP 443 and TCP mode, and the loading
 * and saving of its state file. Time comes from a manual clock, so stale periods pass by advancing
 * it and no test waits. A helper brings a manager to a wanted state through public calls, and a
 * table of cases then asks for one decision from there. The file tests work in a temporary folder
 * and compare whole choices or exact text.
 */
#include "service/mesh/relay_port.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.hpp"
#include "base/manual_clock.hpp"
#include "service/mesh/relay_port_state.hpp"
#include "testing/captured_log.hpp"
#include "testing/temp_dir.hpp"

namespace cv::mesh {
namespace {

using namespace std::chrono_literals;

// Brings a manager to (port, tcp mode, flip count) through its own transitions, with the
// choice made `sinceChoice` ago.
struct Start {
  int port;
  bool tcp;
  int flips;
};

// `want` is what shouldFlip returns, while the `After` fields are the manager's own state
// afterwards. They can differ: a move to TCP returns newPort 0, yet portAfter stays 443 because
// the manager keeps its UDP port in TCP mode.
struct FlipCase {
  const char* name;
  Start start;
  Duration sinceChoice;
  std::optional<Duration> age;  // none: never / unknown
  RelayPortManager::Flip want;
  int portAfter;
  bool tcpAfter;
  int flipsAfter;
};

// GoogleTest finds PrintTo by argument lookup and then shows a failing row by its name instead of
// its raw bytes.
void PrintTo(const FlipCase& c, std::ostream* os) { *os << c.name; }

class RelayPortFlip : public ::testing::TestWithParam<FlipCase> {};

// With no flips the wanted state goes straight into the constructor. Otherwise the manager starts
// on 51820 and earns its flip count, since the constructor takes none. The expectations at the end
// catch a row whose state these steps cannot reach.
std::unique_ptr<RelayPortManager> managerAt(ManualClock& clock, Start s) {
  // 443 with one flip is reached by a failed fast start, TCP by two stale periods.
  auto m = std::make_unique<RelayPortManager>(RelayPortChoice{s.flips == 0 ? s.port : kPreferredRelayPort, s.tcp && s.flips == 0},
                                              clock, nullptr);
  if (s.flips >= 1) {
    if (s.port == kAlternateRelayPort || s.tcp) m->fastStart("192.0.2.1", [](const std::string&) { return false; });
    else {
      m->fastStart("192.0.2.1", [](const std::string&) { return false; });
      m->onSuccessfulProbe();  // back on 51820, flip count stays 1
    }
  }
  if (s.flips == 2) {
    // 200 s is the default staleThreshold, just enough for the choice to count as old. With one
    // flip already made, the next stale period goes to TCP and not to the other port.
    clock.advance(200s);
    EXPECT_TRUE(m->shouldFlip(std::nullopt).goTcp);
  }
  EXPECT_EQ(m->current(), s.port);
  EXPECT_EQ(m->tcpMode(), s.tcp);
  EXPECT_EQ(m->flipCount(), s.flips);
  return m;
}

TEST_P(RelayPortFlip, ShouldFlip) {
  const FlipCase& c = GetParam();
  ManualClock clock;
  auto m = managerAt(clock, c.start);
  // Advancing after managerAt counts sinceChoice from the last transition, not from the manager's
  // construction.
  clock.advance(c.sinceChoice);
  auto got = m->shouldFlip(c.age);
  EXPECT_EQ(got.newPort, c.want.newPort);
  EXPECT_EQ(got.goTcp, c.want.goTcp);
  EXPECT_EQ(m->current(), c.portAfter);
  EXPECT_EQ(m->tcpMode(), c.tcpAfter);
  EXPECT_EQ(m->flipCount(), c.flipsAfter);
}

// The rows pin both limits from each side: a choice or handshake 200 s old counts as stale, one
// 199 s old does not, and both must be stale for a change. The flip count picks the target: with 0
// the other UDP port, with 1 TCP, whichever port is in use. Row names become test names, so they
// must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayPortFlip,
    ::testing::Values(
        FlipCase{"FreshStartStaleHandshakeGoesTo443", {51820, false, 0}, 200s, 250s, {443, false}, 443, false, 1},
        FlipCase{"NeverHandshakedCountsAsStale", {51820, false, 0}, 200s, std::nullopt, {443, false}, 443, false, 1},
        FlipCase{"HandshakeAt199sIsFresh", {51820, false, 0}, 300s, 199s, {}, 51820, false, 0},
        FlipCase{"ChoiceOnly199sOld", {51820, false, 0}, 199s, std::nullopt, {}, 51820, false, 0},
        FlipCase{"From443FirstChoiceBackTo51820", {443, false, 0}, 200s, std::nullopt, {51820, false}, 51820, false, 1},
        FlipCase{"SecondStalePeriodGoesTcp", {443, false, 1}, 200s, 200s, {0, true}, 443, true, 2},
        FlipCase{"SecondPeriodFreshAt199s", {443, false, 1}, 200s, 199s, {}, 443, false, 1},
        FlipCase{"StaleOn51820AfterUpgradeGoesStraightToTcp", {51820, false, 1}, 200s, std::nullopt, {0, true}, 51820, true, 2},
        FlipCase{"NothingInTcpMode", {443, true, 2}, 1000s, std::nullopt, {}, 443, true, 2},
        FlipCase{"NothingInTcpModeFromFile", {51820, true, 0}, 1000s, std::nullopt, {}, 51820, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The flip count is what differs between the two returns. Coming back from 443 keeps it at 1, so
// the next stale period goes to TCP; leaving TCP clears it to 0, so the next one tries 443 again.
TEST(RelayPortManager, SuccessfulProbeReturnsTo51820FromEitherFallback) {
  ManualClock clock;
  auto onUdp = managerAt(clock, {443, false, 1});
  auto fromUdp = onUdp->onSuccessfulProbe();
  EXPECT_EQ(fromUdp.port, 51820);
  EXPECT_FALSE(fromUdp.leftTcp);
  EXPECT_EQ(onUdp->flipCount(), 1);

  auto inTcp = managerAt(clock, {443, true, 2});
  auto fromTcp = inTcp->onSuccessfulProbe();
  EXPECT_EQ(fromTcp.port, 51820);
  EXPECT_TRUE(fromTcp.leftTcp);
  EXPECT_FALSE(inTcp->tcpMode());
  EXPECT_EQ(inTcp->flipCount(), 0);
  EXPECT_EQ(inTcp->current(), 51820);

  // On 51820 outside TCP mode there is nothing to return from, and port 0 tells the caller to
  // leave the endpoint alone.
  auto already = managerAt(clock, {51820, false, 0});
  auto none = already->onSuccessfulProbe();
  EXPECT_EQ(none.port, 0);
  EXPECT_FALSE(none.leftTcp);
}

// The choice of 443 is 500 s old when the probe succeeds. Had the probe not restarted the period,
// the check 199 s later would see a choice 699 s old and go to TCP at once.
TEST(RelayPortManager, ProbeAfterAChangeRestartsTheStalePeriod) {
  ManualClock clock;
  auto m = managerAt(clock, {443, false, 1});
  clock.advance(500s);
  m->onSuccessfulProbe();  // back to 51820 now
  clock.advance(199s);
  EXPECT_FALSE(m->shouldFlip(std::nullopt).goTcp);
  clock.advance(1s);
  EXPECT_TRUE(m->shouldFlip(std::nullopt).goTcp);
}

// Only the echo answers, never the relay's WireGuard: 51820, 443, 51820, TCP, 51820.
TEST(RelayPortManager, EchoWithoutWireGuardCyclesThroughEveryWay) {
  ManualClock clock;
  RelayPortManager m({}, clock, nullptr);
  int probes = 0;
  // An answered fast start leaves the choice on 51820 with no flip counted, so the cycle below
  // begins from zero.
  m.fastStart("192.0.2.1", [&](const std::string&) { return ++probes, true; });
  EXPECT_EQ(probes, 1);
  std::vector<std::string> path{"51820"};
  auto record = [&] { path.push_back(m.tcpMode() ? "tcp" : std::to_string(m.current())); };
  // The flip count drives the cycle: stale on 51820 gives 443 (1), the probe returns to 51820
  // (still 1), stale again gives TCP (2), and the probe returns to 51820 (0). The clock moves only
  // before shouldFlip, as a successful probe acts at once.
  clock.advance(200s);
  m.shouldFlip(std::nullopt);
  record();
  m.onSuccessfulProbe();
  record();
  clock.advance(200s);
  m.shouldFlip(std::nullopt);
  record();
  m.onSuccessfulProbe();
  record();
  EXPECT_EQ(path, (std::vector<std::string>{"51820", "443", "51820", "tcp", "51820"}));
  EXPECT_EQ(m.flipCount(), 0);
}

// The probe counter is shared by all three managers, so its final value of 1 shows both that the
// second call on the first manager sends nothing and that the other two never probe.
TEST(RelayPortManager, FastStartProbesOnceAndOnlyOnTheFirstChoice) {
  ManualClock clock;
  testing::CapturedLog log;
  int probes = 0;
  auto failing = [&](const std::string& ip) {
    EXPECT_EQ(ip, "192.0.2.1");
    ++probes;
    return false;
  };
  RelayPortManager fresh({}, clock, nullptr);
  fresh.fastStart("192.0.2.1", failing);
  fresh.fastStart("192.0.2.1", failing);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(fresh.current(), 443);
  EXPECT_EQ(fresh.flipCount(), 1);
  EXPECT_EQ(log.count("[relay-port] fast-start: ephemeral UDP blocked — starting on UDP/443 instead of 51820"), 1u);

  RelayPortManager from443({443, false}, clock, nullptr);
  from443.fastStart("192.0.2.1", failing);
  // This one is on 51820, so TCP mode alone must hold the probe back.
  RelayPortManager fromTcp({51820, true}, clock, nullptr);
  fromTcp.fastStart("192.0.2.1", failing);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(from443.current(), 443);
  EXPECT_EQ(from443.flipCount(), 0);
}

// Two flips and three confirmations leave exactly three saved entries, so a flip by itself saves
// nothing. The last entry keeps port 443 next to TCP mode.
TEST(RelayPortManager, ConfirmPersistSavesTheCurrentChoice) {
  ManualClock clock;
  std::vector<RelayPortChoice> saved;
  RelayPortManager m({}, clock, [&](const RelayPortChoice& c) { saved.push_back(c); });
  m.confirmPersist();
  clock.advance(200s);
  m.shouldFlip(std::nullopt);
  m.confirmPersist();
  clock.advance(200s);
  m.shouldFlip(std::nullopt);
  m.confirmPersist();
  EXPECT_EQ(saved, (std::vector<RelayPortChoice>{{51820, false}, {443, false}, {443, true}}));
}

struct LoadCase {
  const char* name;
  // No file and an empty file are separate cases: the first fails in reading, the second in
  // decoding, and both end in the default.
  std::optional<std::string> content;  // none: no file
  RelayPortChoice want;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class RelayPortStateLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(RelayPortStateLoad, Loads) {
  const LoadCase& c = GetParam();
  testing::TempDir dir;
  std::string path = dir / "relay_port.json";
  if (c.content) {
    ASSERT_TRUE(writeFile(path, *c.content));
  }
  EXPECT_EQ(loadRelayPortState(path), c.want);
}

// One bad field discards the whole file: PortZero loses its valid tcp_mode and TcpModeNotBool its
// valid 443. TooLong is well-formed JSON with a good port, so its length of over 5000 bytes is the
// sole reason it loads as the default.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayPortStateLoad,
    ::testing::Values(LoadCase{"Missing", std::nullopt, {51820, false}},
                      LoadCase{"Port443", R"({"preferred_port":443})", {443, false}},
                      LoadCase{"TcpMode", R"({"preferred_port":51820,"tcp_mode":true})", {51820, true}},
                      LoadCase{"PortZero", R"({"preferred_port":0,"tcp_mode":true})", {51820, false}},
                      LoadCase{"NotJson", "preferred_port=443", {51820, false}},
                      LoadCase{"NotAnObject", "[443]", {51820, false}},
                      LoadCase{"PortAsText", R"({"preferred_port":"443"})", {51820, false}},
                      LoadCase{"PortOutOfRange", R"({"preferred_port":70000})", {51820, false}},
                      LoadCase{"TcpModeNotBool", R"({"preferred_port":443,"tcp_mode":1})", {51820, false}},
                      LoadCase{"Empty", "", {51820, false}},
                      LoadCase{"TooLong", R"({"preferred_port":443,"pad":")" + std::string(5000, 'x') + "\"}",
                               {51820, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelayPortState, SavesCompactJsonPrivatelyInOneFile) {
  testing::TempDir dir;
  std::string folder = dir / "Corvane";
  std::string path = folder + "/relay_port.json";
  // The folder does not exist yet, so this save has to create it too.
  ASSERT_TRUE(saveRelayPortState(path, {443, true}));
  EXPECT_EQ(*readFile(path), R"({"preferred_port":443,"tcp_mode":true})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The second text is shorter than the first, so an exact match also shows that the old contents
  // were cut off before writing.
  ASSERT_TRUE(saveRelayPortState(path, {51820, false}));
  EXPECT_EQ(*readFile(path), R"({"preferred_port":51820})");
  EXPECT_FALSE(fileExists(path + ".tmp"));
  EXPECT_EQ(loadRelayPortState(path), (RelayPortChoice{51820, false}));
}

}  // namespace
}  // namespace cv::mesh
