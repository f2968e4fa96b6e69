/*
 * Checks the argument lists for adding and deleting routes, and the reading of what route and
 * PowerShell report back. The process results are written by hand, so no command runs. The
 * parameterized suites RouteAddOutcome and InterfaceIndexOutput feed a prepared result to the
 * function under test and compare either success or the exact error message. The route print test
 * sends a whole table through parseRoutePrintDefaults and hands the routes on to
 * choosePhysicalGateway.
 */
#include "platform/windows/exit_route_commands.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "testing/case_name.hpp"

namespace cv::platform::windows {
namespace {

using cv::testing::PrintTo;
using Args = std::vector<std::string>;

// Dereferences the parse result without a check, so pass it valid address literals.
Ipv4 ip(const char* text) { return *Ipv4::parse(text); }

TEST(WindowsExitRouteCommands, ArgumentListsInTheToolsOrder) {
  EXPECT_EQ(bypassRouteArgs(ip("203.0.113.7"), ip("192.168.1.1"), 1),
            (Args{"ADD", "203.0.113.7", "MASK", "255.255.255.255", "192.168.1.1", "METRIC", "1"}));
  EXPECT_EQ(splitDefaultArgs(*Cidr::parse("0.0.0.0/1"), ip("100.64.0.3"), 17, 1),
            (Args{"ADD", "0.0.0.0", "MASK", "128.0.0.0", "100.64.0.3", "IF", "17", "METRIC", "1"}));
  EXPECT_EQ(splitDefaultArgs(*Cidr::parse("128.0.0.0/1"), ip("100.64.0.3"), 17, 1),
            (Args{"ADD", "128.0.0.0", "MASK", "128.0.0.0", "100.64.0.3", "IF", "17", "METRIC", "1"}));
  // Interface and metric only when given.
  EXPECT_EQ(routeAddArgs(ip("10.0.0.0"), ip("255.0.0.0"), ip("10.0.0.1"), std::nullopt, std::nullopt),
            (Args{"ADD", "10.0.0.0", "MASK", "255.0.0.0", "10.0.0.1"}));
  EXPECT_EQ(routeAddArgs(ip("10.0.0.0"), ip("255.0.0.0"), ip("10.0.0.1"), 4, std::nullopt),
            (Args{"ADD", "10.0.0.0", "MASK", "255.0.0.0", "10.0.0.1", "IF", "4"}));

  // A delete names neither gateway nor interface, so destination and mask are what must agree with
  // the add.
  EXPECT_EQ(routeDeleteArgs(*Cidr::parse("128.0.0.0/1")), (Args{"DELETE", "128.0.0.0", "MASK", "128.0.0.0"}));
  EXPECT_EQ(routeDeleteArgs(*Cidr::parse("0.0.0.0/1")), (Args{"DELETE", "0.0.0.0", "MASK", "128.0.0.0"}));
  EXPECT_EQ(routeDeleteArgs(*Cidr::parse("10.1.2.3/32")), (Args{"DELETE", "10.1.2.3", "MASK", "255.255.255.255"}));
  EXPECT_EQ(routePrintDefaultArgs(), (Args{"route", "print", "0.0.0.0"}));
}

struct AddCase {
  const char* name;
  // Holds an error when the program could not be started; a non-zero exit is still a value, with
  // its code in ProcessResult.
  Result<ProcessResult> run;
  const char* error;  // "" when the add counts as done
};

// The leading :: is needed: inside cv, a plain testing would find cv::testing instead of
// GoogleTest's namespace.
class RouteAddOutcome : public ::testing::TestWithParam<AddCase> {};

TEST_P(RouteAddOutcome, ReadsExitStatusAndOutput) {
  const auto& c = GetParam();
  // These words appear in the expected message when the run itself failed; a refusal with exit
  // status 0 does not repeat them.
  Args args{"ADD", "203.0.113.7", "MASK", "255.255.255.255", "192.168.1.1", "METRIC", "1"};
  auto st = routeAddOutcome(args, c.run);
  if (std::string(c.error).empty()) {
    EXPECT_TRUE(st) << st.error().message();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
}

// Status and text are judged together: status 1 with "object already exists" counts as done, while
// status 0 with text that lacks "OK!" does not. Line endings are trimmed first, which is why
// "\r\n" counts as silent. NotStarted has no output, so its message ends in the dash and a space.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteAddOutcome,
    ::testing::Values(
        AddCase{"ExitZeroWithOk", ProcessResult{.exitCode = 0, .output = " OK!\r\n"}, ""},
        AddCase{"ExitZeroSilent", ProcessResult{.exitCode = 0, .output = "\r\n"}, ""},
        // The tool refuses some routes with exit status 0.
        AddCase{"ExitZeroWithAnErrorText",
                ProcessResult{.exitCode = 0, .output = "The route addition failed: The parameter is incorrect.\r\n"},
                "route ADD silently rejected: The route addition failed: The parameter is incorrect."},
        AddCase{"AlreadyThere",
                ProcessResult{.exitCode = 1, .output = "The route addition failed: The object already exists.\r\n"},
                ""},
        AddCase{"Refused",
                ProcessResult{.exitCode = 1, .output = "The route addition failed: Element not found.\r\n"},
                "route ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1 METRIC 1: exit status 1 \u2014 The route "
                "addition failed: Element not found."},
        AddCase{"NotStarted", Result<ProcessResult>(fail("exec: \"route\": executable file not found")),
                "route ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1 METRIC 1: exec: \"route\": executable file "
                "not found \u2014 "}));

TEST(WindowsExitRouteCommands, RoutePrintGivesTheDefaultRoutes) {
  const char* output =
      "===========================================================================\r\n"
      "Interface List\r\n"
      " 17...........................CorVane\r\n"
      "===========================================================================\r\n"
      "IPv4 Route Table\r\n"
      "===========================================================================\r\n"
      "Active Routes:\r\n"
      "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
      "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.23     35\r\n"
      "          0.0.0.0          0.0.0.0       100.64.0.1      100.64.0.2      5\r\n"
      "          0.0.0.0        128.0.0.0       100.64.0.3      100.64.0.2      1\r\n"
      "          0.0.0.0          0.0.0.0         On-link       10.8.0.6       2\r\n"
      "          0.0.0.0          0.0.0.0         10.0.0.1       10.0.0.23  99999999999999999999\r\n"
      "  0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.23 25 trailing\r\n"
      "===========================================================================\r\n"
      "Persistent Routes:\r\n"
      "  Network Address          Netmask  Gateway Address  Metric\r\n"
      "          0.0.0.0          0.0.0.0      192.168.1.1  Default\r\n";
  auto routes = parseRoutePrintDefaults(output);
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].gateway, "192.168.1.1");
  EXPECT_EQ(routes[0].interfaceName, "192.168.1.23");
  EXPECT_EQ(routes[0].metric, 35);
  EXPECT_EQ(routes[1].gateway, "100.64.0.1");
  EXPECT_EQ(routes[2].gateway, "On-link");
  // The mesh's own default and the on-link entry are skipped when choosing.
  auto chosen = choosePhysicalGateway(routes);
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(chosen->address.toString(), "192.168.1.1");
}

struct IndexCase {
  const char* name;
  Result<ProcessResult> run;
  // The int is the expected index; the text is the whole expected error message.
  std::variant<int, const char*> want;
};

class InterfaceIndexOutput : public ::testing::TestWithParam<IndexCase> {};

TEST_P(InterfaceIndexOutput, DigitsOnly) {
  const auto& c = GetParam();
  // The address matters to the NoInterface case, whose message names it.
  auto index = parseInterfaceIndexOutput(ip("100.64.0.2"), c.run);
  if (std::holds_alternative<int>(c.want)) {
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ(*index, std::get<int>(c.want));
  } else {
    ASSERT_FALSE(index) << *index;
    EXPECT_EQ(index.error().message(), std::get<const char*>(c.want));
  }
}

// Outer whitespace is trimmed, so "17\r\n" gives 17, but the line break inside "17\r\n23" stays,
// makes the output unacceptable and shows up escaped in the message. ScriptFailed shows that the
// output "denied" is left out of the error.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterfaceIndexOutput,
    ::testing::Values(IndexCase{"Index", ProcessResult{.exitCode = 0, .output = "17\r\n"}, 17},
                      IndexCase{"NoInterface", ProcessResult{.exitCode = 0, .output = " \r\n"},
                                "no interface with address 100.64.0.2"},
                      IndexCase{"TwoIndexes", ProcessResult{.exitCode = 0, .output = "17\r\n23\r\n"},
                                "unexpected Get-NetIPAddress output: \"17\\r\\n23\""},
                      IndexCase{"Signed", ProcessResult{.exitCode = 0, .output = "+17"},
                                "unexpected Get-NetIPAddress output: \"+17\""},
                      IndexCase{"TooLarge", ProcessResult{.exitCode = 0, .output = "99999999999"},
                                "unexpected Get-NetIPAddress output: \"99999999999\""},
                      IndexCase{"ScriptFailed", ProcessResult{.exitCode = 1, .output = "denied"},
                                "Get-NetIPAddress: exit status 1"},
                      IndexCase{"NotStarted", Result<ProcessResult>(fail("powershell not found")),
                                "Get-NetIPAddress: powershell not found"}));

// Reading the InterfaceIndex property prints the bare number, the form parseInterfaceIndexOutput
// accepts.
TEST(WindowsExitRouteCommands, InterfaceIndexScript) {
  EXPECT_EQ(interfaceIndexScript(ip("100.64.0.2")),
            "(Get-NetIPAddress -IPAddress '100.64.0.2' -ErrorAction SilentlyContinue).InterfaceIndex");
}

}  // namespace
}  // namespace cv::platform::windows
