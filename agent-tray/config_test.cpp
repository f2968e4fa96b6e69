/*
 * Pins down the settings rules that other parts of the tray rely on: name and URL clean-up,
 * defaults, the JSON form, the file store and the signature. The text helpers are checked with
 * tables of input and expected output, where the input is printed on a mismatch. The store test
 * works on a real temporary folder and runs in sequence: save, load, damage the file, then move it
 * aside twice.
 */
#include "agent-tray/config.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "testing/temp_dir.hpp"

namespace cv::tray {
namespace {

struct SubdomainCase {
  std::string name, want;
};

TEST(ToSubdomain, FollowsTheNamingRules) {
  const std::string sixty(60, 'a');
  // The "b" would be byte 49 and is cut, while the "-" made from the space stays as byte 48.
  // Trimming of outer separators therefore does not apply to one that the length limit leaves at
  // the end.
  const std::string sep48 = std::string(47, 'a') + " b";  // the 48th byte is a separator
  // Two spaces give two dashes, so runs are not merged. Letters beyond ASCII are kept and lowered
  // too, as "ÄÖ" shows.
  for (const SubdomainCase& c : std::vector<SubdomainCase>{
           {"My  Laptop_2", "my--laptop-2"},
           {"!!!", "device"},
           {"--Büro PC--", "büro-pc"},
           {sixty, std::string(48, 'a')},
           {sep48, std::string(47, 'a') + "-"},
           {"ÄÖ", "äö"},
       }) {
    EXPECT_EQ(toSubdomain(c.name), c.want) << c.name;
  }
}

TEST(NormalizeServerUrl, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"  corvane.example.org  ", "https://corvane.example.org"},
           {"host.example:8443/", "https://host.example:8443"},
           {"https://a.example///", "https://a.example"},
           {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
           {"http://localhost:9", "http://localhost:9"},
           {"http://a.example", ""},  // the token would travel in clear
           {"ftp://a.example", ""},
           {"https://", ""},
           {"", ""},
           {"https://a.example/x\"&calc", ""},
       }) {
    EXPECT_EQ(normalizeServerUrl(c.in), c.want) << c.in;
  }
}

TEST(ControlDomain, FallsBackToTheDefaultDomain) {
  EXPECT_EQ(controlDomain("https://c.example:8443/x"), "c.example");
  EXPECT_EQ(controlDomain("no url"), kDefaultControlDomain);
  AppConfig cfg;
  // This URL is not empty, so applyDefaults leaves it alone, but it has no host, so the relay
  // address must come from the default domain.
  cfg.controlUrl = "https://";
  applyDefaults(cfg, "Host One");
  EXPECT_EQ(cfg.relayAddr, std::string("relay.") + kDefaultControlDomain + ":443");
  EXPECT_EQ(cfg.subdomain, "host-one");
  EXPECT_EQ(cfg.localAddr, "localhost:3000");
  EXPECT_EQ(cfg.meshPort, 51820);
}

TEST(ConfigFile, KeepsKeyOrderAndLeavesOutEmptyOptionals) {
  AppConfig cfg;
  cfg.token = "t";
  applyDefaults(cfg, "h");
  const std::string json = configToJson(cfg);
  EXPECT_EQ(json.find("device_db_id"), std::string::npos);
  EXPECT_EQ(json.find("insecure"), std::string::npos);
  std::vector<std::string> keys = {"token", "subdomain", "local_addr", "relay_addr", "control_url",
                                   "device_id", "mesh_port", "mesh_enabled", "auto_start"};
  size_t last = 0;
  for (const auto& k : keys) {
    // The quotes are part of the search, so a key cannot match inside a longer one. Position 0
    // holds the opening brace, which lets the first key pass the strict comparison too.
    size_t at = json.find("\"" + k + "\"");
    // This must stop the test: npos is the largest size_t and would pass the order check below.
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
  cfg.deviceDbId = "d1";
  cfg.insecure = true;
  auto back = configFromJson(configToJson(cfg));
  ASSERT_TRUE(back);
  // Compares every field through the defaulted operator==, so a field that one JSON function
  // forgets shows up here once it is given a value other than its default.
  EXPECT_EQ(*back, cfg);
}

TEST(ConfigStore, SavesPrivatelyAndKeepsACorruptFileAside) {
  testing::TempDir dir;
  ConfigStore store(dir / "corvane");
  AppConfig cfg;
  cfg.token = "secret";
  ASSERT_TRUE(store.save(cfg));
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->token, "secret");

  ASSERT_TRUE(writeFile(store.path(), "{\"token\": \"keep-me\", broken"));
  EXPECT_FALSE(store.load());
  auto aside = store.keepAside();
  ASSERT_TRUE(aside);
  auto kept = readFile(*aside);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->find("keep-me"), std::string::npos);
  // Nothing is written between the two calls, yet the second must succeed as well and return a new
  // name.
  auto second = store.keepAside();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *aside);  // an earlier copy is never overwritten
}

TEST(ConfigSignature, OrderCounts) {
  DeviceConfig a{{{"1", "a", "x:1"}, {"2", "b", "x:2"}}};
  DeviceConfig b{{{"2", "b", "x:2"}, {"1", "a", "x:1"}}};
  EXPECT_EQ(configSignature(a), "1|a|x:1;2|b|x:2;");
  EXPECT_NE(configSignature(a), configSignature(b));
  EXPECT_EQ(configSignature({}), "");
}

TEST(StartupControlUrl, TakesTheFirstUsableSource) {
  EXPECT_EQ(startupControlUrl("env.example", "machine.example"), "https://env.example");
  // Plain http to a remote host normalizes to empty, which makes the first source unusable and
  // passes the choice on to the machine setting.
  EXPECT_EQ(startupControlUrl("http://remote.example", "machine.example"), "https://machine.example");
  EXPECT_EQ(startupControlUrl("", ""), kDefaultControlUrl);
}

}  // namespace
}  // namespace cv::tray
