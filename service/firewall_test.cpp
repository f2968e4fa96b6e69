/*
 * Checks when the firewall rule is made and what the marker file holds afterwards, with a fake
 * NetConfig that records its calls and a temporary directory as ProgramData. run() joins the task,
 * so calls and marker can be read right after it. The tests that expect no work look at the
 * returned task as well.
 */
#include "service/firewall.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.hpp"
#include "platform/fake/fake_netconfig.hpp"
#include "platform/fake/temp_dir.hpp"

namespace cv::service {
namespace {

using platform::Paths;
using platform::TempDir;

class FirewallTest : public ::testing::Test {
 protected:
  std::string exe() const { return dir / "Bin/corvane-service"; }
  std::string marker() const { return dir / "pd/Corvane/fw-registered.txt"; }
  Paths paths() const { return Paths::fromMap({{"ProgramData", dir / "pd"}}, exe()); }
  void run() {
    Task t = ensureFirewallException(paths(), net, Context());
    t.join();
  }
  TempDir dir;
  platform::FakeNetConfig net;
};

TEST_F(FirewallTest, MarkerForThisProgramInAnyCaseRunsNothing) {
  ASSERT_TRUE(ensureDir(dir / "pd/Corvane"));
  // Upper case, leading spaces and a CR LF ending all differ from exe(), yet the marker matches,
  // since the comparison trims and ignores case.
  std::string other = exe();
  for (char& c : other) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(writeFile(marker(), "  " + other + "\r\n"));
  Task t = ensureFirewallException(paths(), net, Context());
  EXPECT_FALSE(t.running());
  EXPECT_TRUE(net.calls().empty());
}

TEST_F(FirewallTest, MissingOrStaleMarkerMakesTheRuleAndRecordsThePath) {
  // The first pass writes no marker and has no Corvane directory, so the task must create it; the
  // second replaces a marker naming another path.
  for (const char* before : {"", "/opt/old/corvane-service"}) {
    if (*before) {
      ASSERT_TRUE(writeFile(marker(), before));
    }
    run();
    EXPECT_EQ(net.calls().back(), "rule replace CorVane Service (auto) Corvane " + exe());
    EXPECT_EQ(readFile(marker()).value_or(""), exe());  // no line end
    struct stat st {};
    ASSERT_EQ(::stat(marker().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  // One call for each pass.
  EXPECT_EQ(net.calls().size(), 2u);
}

TEST_F(FirewallTest, FailedRuleLeavesTheMarkerAlone) {
  ASSERT_TRUE(ensureDir(dir / "pd/Corvane"));
  ASSERT_TRUE(writeFile(marker(), "/opt/old/corvane-service"));
  net.failOn("rule replace", "New-NetFirewallRule: access denied");
  run();
  EXPECT_EQ(net.calls().size(), 1u);
  EXPECT_EQ(readFile(marker()).value_or(""), "/opt/old/corvane-service");
}

TEST_F(FirewallTest, UnknownExecutableDoesNothing) {
  // Without an executable path the function returns before it reads the marker.
  Task t = ensureFirewallException(Paths::fromMap({{"ProgramData", dir / "pd"}}), net, Context());
  EXPECT_FALSE(t.running());
  EXPECT_TRUE(net.calls().empty());
}

}  // namespace
}  // namespace cv::service
