// The access policy manager on the real nft, in network namespaces of its own: the test
// thread moves into a fresh namespace that holds "CorVane", one end of a veth pair whose
// other end (a named namespace) answers as two peers, 100.64.0.5 and 100.64.0.6. Each
// reachability check is one ping with a one-second bound.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "base/files.hpp"
#include "platform/linux/acl_firewall_linux.hpp"
#include "platform/linux/process_linux.hpp"
#include "service/acl_manager.hpp"
#include "testing/temp_dir.hpp"

namespace cv::service {
namespace {

class AclNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!run({"nft", "--version"})) GTEST_SKIP() << "needs nft";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << errnoText(errno);
    ASSERT_TRUE(run({"ip", "netns", "add", peerNs_}));
    namedNs_ = true;
    ASSERT_TRUE(run({"ip", "link", "add", "CorVane", "type", "veth", "peer", "name", "p0", "netns", peerNs_}));
    ASSERT_TRUE(run({"ip", "addr", "add", "100.64.0.1/24", "dev", "CorVane"}));
    ASSERT_TRUE(run({"ip", "link", "set", "CorVane", "up"}));
    ASSERT_TRUE(inPeer({"ip", "addr", "add", "100.64.0.5/24", "dev", "p0"}));
    ASSERT_TRUE(inPeer({"ip", "addr", "add", "100.64.0.6/24", "dev", "p0"}));
    ASSERT_TRUE(inPeer({"ip", "link", "set", "p0", "up"}));
    ASSERT_TRUE(inPeer({"ip", "link", "set", "lo", "up"}));
    // Both directions work before any policy.
    ASSERT_TRUE(pingFromHere("100.64.0.5"));
    ASSERT_TRUE(pingFromPeer("100.64.0.5"));
  }
  void TearDown() override {
    if (namedNs_) (void)run({"ip", "netns", "del", peerNs_});
  }

  bool run(std::vector<std::string> argv) {
    auto r = runner_.run(ctx_, platform::ProcessSpec{.argv = argv});
    return r && r->success();
  }
  bool inPeer(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", peerNs_});
    return run(argv);
  }
  bool pingFromHere(const std::string& to) { return run({"ping", "-c1", "-W1", "-n", "-q", to}); }
  bool pingFromPeer(const std::string& from) {
    return inPeer({"ping", "-c1", "-W1", "-n", "-q", "-I", from, "100.64.0.1"});
  }
  void apply(const std::optional<std::string>& policy) {
    ASSERT_TRUE(acl_.apply(ctx_, policy, peers_, "CorVane"));
  }
  bool tablePresent() {
    auto r = runner_.run(ctx_, platform::ProcessSpec{.argv = {"nft", "list", "tables"}});
    return r && r->output.find("corvane_acl") != std::string::npos;
  }

  static std::vector<mesh::MeshPeer> makePeers() {
    std::vector<mesh::MeshPeer> peers(2);
    peers[0].meshIp = *Ipv4::parse("100.64.0.5");
    peers[1].meshIp = *Ipv4::parse("100.64.0.6");
    return peers;
  }

  Context ctx_;
  platform::LinuxProcessRunner runner_;
  std::string peerNs_ = "cvacl" + std::to_string(getpid());
  bool namedNs_ = false;
  testing::TempDir dir_;
  platform::LinuxAclFirewall firewall_{runner_};
  AclManager acl_{AclManagerDeps{.firewall = firewall_, .logPath = dir_ / "acl.log"}};
  std::vector<mesh::MeshPeer> peers_ = makePeers();
};

TEST_F(AclNamespaceTest, DenyBeatsAllowAndRepliesPass) {
  // The allow comes first in the policy; the deny still wins.
  apply(R"({"default_policy":"allow","rules":[)"
        R"({"action":"allow","direction":"in","target_ip":"100.64.0.5"},)"
        R"({"action":"deny","direction":"in","target_ip":"100.64.0.5","protocol":"icmp"}]})");
  EXPECT_FALSE(pingFromPeer("100.64.0.5"));
  EXPECT_TRUE(pingFromPeer("100.64.0.6"));
  // Our own ping's reply is inbound ICMP from .5, and passes as a reply.
  EXPECT_TRUE(pingFromHere("100.64.0.5"));
}

TEST_F(AclNamespaceTest, DefaultDenyWithOneAllowAndRemovalRestoresEverything) {
  apply(R"({"default_policy":"deny","rules":[{"action":"allow","direction":"out","target_ip":"100.64.0.5"}]})");
  EXPECT_TRUE(pingFromHere("100.64.0.5"));
  EXPECT_FALSE(pingFromPeer("100.64.0.5"));
  EXPECT_FALSE(pingFromHere("100.64.0.6"));
  EXPECT_FALSE(pingFromPeer("100.64.0.6"));
  EXPECT_TRUE(tablePresent());

  apply(std::nullopt);
  EXPECT_TRUE(pingFromPeer("100.64.0.5"));
  EXPECT_TRUE(pingFromHere("100.64.0.6"));
  EXPECT_FALSE(tablePresent());
}

}  // namespace
}  // namespace cv::service
