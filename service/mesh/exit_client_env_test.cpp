/*
 * Runs the settings reader over a table of environments and checks the STUN host, the probe
 * address and the log that result. Each case carries its own map, served through a lambda, so the
 * real environment of the process plays no part. A refused value must leave the defaults standing
 * and be reported.
 */
#include "service/mesh/exit_client_env.hpp"

#include <gtest/gtest.h>

#include <map>

#include "testing/captured_log.hpp"
#include "testing/case_name.hpp"

namespace cv::mesh {
namespace {

using cv::testing::PrintTo;

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::string stunHost;
  std::string probeHost;
  int probePort;
  const char* logged = "";  // a line that must appear, or ""
};

class ExitClientEnvironment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(ExitClientEnvironment, SettingsFromTheEnvironment) {
  const auto& c = GetParam();
  testing::CapturedLog log;
  auto settings = exitClientSettingsFromEnvironment([&](const std::string& name) -> std::optional<std::string> {
    // A name missing from the map is reported as unset, which differs from set to an empty text.
    auto it = c.env.find(name);
    return it == c.env.end() ? std::nullopt : std::optional(it->second);
  });
  EXPECT_EQ(settings.stunHost, c.stunHost);
  EXPECT_EQ(settings.probeHost, c.probeHost);
  EXPECT_EQ(settings.probePort, c.probePort);
  // With no expected line the log must be empty; otherwise the text, which may be just a part of
  // the line, must be found once.
  if (std::string(c.logged).empty()) EXPECT_TRUE(log.lines().empty());
  else EXPECT_EQ(log.count(c.logged), 1u);
}

// 65536 is one above the highest port, and "+53" is refused for its sign although 53 is in range.
// The STUN value holds a line break, which the log must show escaped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitClientEnvironment,
    ::testing::Values(
        EnvCase{"Defaults", {}, "stun.l.google.com", "8.8.8.8", 53},
        EnvCase{"Overrides",
                {{"CORVANE_STUN_HOST", "stun.lab.test"}, {"CORVANE_EXIT_PROBE_ADDRESS", "10.203.0.1:8053"}},
                "stun.lab.test", "10.203.0.1", 8053},
        EnvCase{"StunHostThatIsNoHostName", {{"CORVANE_STUN_HOST", "stun.test\nrelay"}}, "stun.l.google.com", "8.8.8.8", 53,
                "[mesh] CORVANE_STUN_HOST=\"stun.test\\nrelay\" is not a host name \u2014 keeping stun.l.google.com"},
        EnvCase{"ProbeByName", {{"CORVANE_EXIT_PROBE_ADDRESS", "dns.google:53"}}, "stun.l.google.com", "8.8.8.8", 53,
                "[exit-client] CORVANE_EXIT_PROBE_ADDRESS=\"dns.google:53\" is not an IPv4 address and port \u2014 "
                "keeping 8.8.8.8:53"},
        EnvCase{"ProbeWithoutPort", {{"CORVANE_EXIT_PROBE_ADDRESS", "10.0.0.1"}}, "stun.l.google.com", "8.8.8.8", 53,
                "is not an IPv4 address and port"},
        EnvCase{"ProbePortOutOfRange", {{"CORVANE_EXIT_PROBE_ADDRESS", "10.0.0.1:65536"}}, "stun.l.google.com",
                "8.8.8.8", 53, "is not an IPv4 address and port"},
        EnvCase{"ProbePortSigned", {{"CORVANE_EXIT_PROBE_ADDRESS", "10.0.0.1:+53"}}, "stun.l.google.com", "8.8.8.8",
                53, "is not an IPv4 address and port"}));

}  // namespace
}  // namespace cv::mesh
