/*
 * Fills settings snapshots by hand, builds the settings and error pages from them and searches the
 * returned HTML as plain text. Hostile values must not appear in it verbatim, while rows must
 * follow the snapshot's fields. Nothing is rendered, so the checks hold for exact substrings only.
 */
#include "agent-tray/pages.hpp"

#include <gtest/gtest.h>

namespace cv::tray {
namespace {

TEST(Pages, EveryOutsideValueIsEscaped) {
  SettingsSnapshot s;
  s.deviceId = "<script>alert(1)</script>";
  s.controlUrl = "https://c.example";
  // Copied raw, the quote and bracket would close an attribute and open a tag; the address tries
  // the same in element text.
  s.tunnels = {{"1", "x\"><img src=x onerror=alert(2)>", "localhost:1<b>"}};
  std::string html = buildSettingsHtml(s, 1234, "sec\"ret</script>");
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_EQ(html.find("sec\"ret</script>"), std::string::npos);  // the secret is JSON in the script
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(buildErrorHtml("<i>").find("<i>"), std::string::npos);
}

TEST(Pages, SettingsRowsFollowTheSnapshot) {
  SettingsSnapshot s;
  s.controlUrl = kDefaultControlUrl;
  std::string html = buildSettingsHtml(s, 1, "k");
  EXPECT_NE(html.find(">0 peers<"), std::string::npos);
  EXPECT_NE(html.find(">Not connected<"), std::string::npos);
  EXPECT_NE(html.find("No services exposed yet. Open "), std::string::npos);
  EXPECT_EQ(html.find("id=\"server\""), std::string::npos);  // the default server has no row

  s.peerCount = 1;
  s.meshIp = "100.64.0.9";
  s.controlUrl = "https://self.example";
  s.tunnels = {{"1", "web", "localhost:8080"}};
  html = buildSettingsHtml(s, 1, "k");
  EXPECT_NE(html.find(">1 peer<"), std::string::npos);
  EXPECT_NE(html.find(">100.64.0.9<"), std::string::npos);
  EXPECT_NE(html.find(">self.example<"), std::string::npos);
  EXPECT_NE(html.find("web.self.example"), std::string::npos);
}

TEST(Pages, AControlUrlThatIsNoWebAddressIsNoLink) {
  SettingsSnapshot s;
  // The closing slashes would turn text appended to this value into a script comment, leaving the
  // call runnable.
  s.controlUrl = "javascript:alert(1)//";
  EXPECT_EQ(buildSettingsHtml(s, 1, "k").find("javascript:alert"), std::string::npos);
}

}  // namespace
}  // namespace cv::tray
