/*
 * Checks URL parsing, printing, joining, redaction and percent-encoding by comparing exact
 * strings. Two tables drive the parameterised suites: the first checks parsed fields and a
 * print-and-parse round trip, the second sends a joined URL through the parser and then through
 * both ways of redacting. The plain tests between and after them cover what does not fit the
 * tables' columns, such as rejected input and text that is no URL. The cases share no state and
 * open no connection, so they can run in any order.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "testing/case_name.hpp"

namespace cv::net {
namespace {

using cv::testing::PrintTo;  // prints each table case by its name

// One URL and everything it must parse to. `port` is the port in effect, so 80 with `explicitPort`
// false means that the scheme supplied it. The last three strings are derived from the fields,
// which is where an IPv6 host gets its brackets back and an empty path becomes "/".
struct ParseCase {
  const char* name;
  const char* input;
  const char* scheme;
  const char* host;
  int port;
  bool explicitPort;
  const char* path;
  const char* rawQuery;
  const char* hostPort;
  const char* hostHeader;
  const char* target;
};

class UrlParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UrlParse, Fields) {
  const ParseCase& c = GetParam();
  auto u = Url::parse(c.input);
  // An ASSERT rather than an EXPECT, since the lines below dereference the result.
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme, c.scheme);
  EXPECT_EQ(u->host, c.host);
  EXPECT_EQ(u->port, c.port);
  EXPECT_EQ(u->explicitPort, c.explicitPort);
  EXPECT_EQ(u->path, c.path);
  EXPECT_EQ(u->rawQuery, c.rawQuery);
  EXPECT_EQ(u->hostPort(), c.hostPort);
  EXPECT_EQ(u->hostHeader(), c.hostHeader);
  EXPECT_EQ(u->requestTarget(), c.target);
  // Printing and parsing again gives the same URL.
  auto again = Url::parse(u->toString());
  ASSERT_TRUE(again) << u->toString();
  EXPECT_EQ(again->toString(), u->toString());
  EXPECT_EQ(again->hostPort(), u->hostPort());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParse,
    ::testing::Values(
        ParseCase{"HttpDefaultPort", "http://example.com", "http", "example.com", 80, false, "", "",
                  "example.com:80", "example.com", "/"},
        ParseCase{"HttpsDefaultPort", "https://example.com/a/b", "https", "example.com", 443, false, "/a/b",
                  "", "example.com:443", "example.com", "/a/b"},
        ParseCase{"WsExplicitPort", "ws://10.0.0.1:8080/socket?x=1", "ws", "10.0.0.1", 8080, true, "/socket",
                  "x=1", "10.0.0.1:8080", "10.0.0.1:8080", "/socket?x=1"},
        ParseCase{"WssDefault", "wss://h/", "wss", "h", 443, false, "/", "", "h:443", "h", "/"},
        ParseCase{"UpperCaseScheme", "HTTPS://Example.com:8443/x", "https", "Example.com", 8443, true, "/x",
                  "", "Example.com:8443", "Example.com:8443", "/x"},
        ParseCase{"Ipv6Literal", "http://[::1]:9000/v1?a=%20b", "http", "::1", 9000, true, "/v1", "a=%20b",
                  "[::1]:9000", "[::1]:9000", "/v1?a=%20b"},
        ParseCase{"Ipv6DefaultPort", "https://[fd7a:115c::1]/", "https", "fd7a:115c::1", 443, false, "/", "",
                  "[fd7a:115c::1]:443", "[fd7a:115c::1]", "/"},
        ParseCase{"EncodedPathKept", "http://h/a%2Fb/c", "http", "h", 80, false, "/a%2Fb/c", "", "h:80", "h",
                  "/a%2Fb/c"},
        ParseCase{"FragmentDropped", "http://h/p?q=1#frag", "http", "h", 80, false, "/p", "q=1", "h:80", "h",
                  "/p?q=1"},
        ParseCase{"EmptyPortIsDefault", "http://h:/p", "http", "h", 80, false, "/p", "", "h:80", "h", "/p"}),
    [](const auto& info) { return std::string(info.param.name); });

// User info goes into its own field and back out through toString(), password included, but must
// stay out of the Host header. That header still carries ":1" because the port was written.
TEST(Url, UserInfoIsKept) {
  auto u = Url::parse("https://user:secret@h:1/p");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->userInfo, "user:secret");
  EXPECT_EQ(u->hostHeader(), "h:1");
  EXPECT_EQ(u->toString(), "https://user:secret@h:1/p");
}

// Each entry breaks a rule of its own, named beside it. The line break matters because the
// WebSocket handshake copies the request target into its request line unescaped, where a raw CR LF
// would end the line early.
TEST(Url, RejectsWhatIsNotAnAbsoluteWebUrl) {
  const char* bad[] = {
      "",                      // empty
      "/relative/path",        // no scheme
      "example.com:80",        // scheme-like host
      "ftp://example.com/",    // other scheme
      "http:///nohost",        // empty host
      "http://h:99999/",       // port out of range
      "http://h:0/",           // port zero
      "http://h:8x/",          // not a number
      "http://h:80:81/",       // two ports
      "http://[::1/",          // unclosed bracket
      "http://[zz::1]/",       // not an IPv6 address
      "http://h%2f/",          // encoded byte in host
      "http://exa mple.com/",  // space
      "http://h/\r\nX: y",     // line break
  };
  for (const char* input : bad) {
    auto u = Url::parse(input);
    // Stops the whole test at the first input that is wrongly accepted, because there is no error
    // to inspect then; later entries are not tried in that run.
    ASSERT_FALSE(u) << "accepted " << input;
    // The error names what was given.
    EXPECT_NE(u.error().message().find(goQuote(input)), std::string::npos) << u.error().message();
  }
}

// A control URL and an API path: the URL the client calls and the URL a log may show.
struct JoinCase {
  const char* name;
  const char* base;
  const char* apiPath;
  const char* built;
  // Expected from both Url::redacted() and redactUrlText(), so one column keeps the two in step.
  const char* logged;
};

class UrlJoin : public ::testing::TestWithParam<JoinCase> {};

// Feeds the joined text back into the parser, which shows that joining yields a valid URL and
// supplies the Url that redacted() needs.
TEST_P(UrlJoin, BuildsThePathBeforeTheQueryAndLogsNoQueryValue) {
  const JoinCase& c = GetParam();
  auto built = joinUrl(c.base, c.apiPath);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(*built, c.built);
  auto parsed = Url::parse(*built);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->redacted(), c.logged);
  EXPECT_EQ(redactUrlText(*built), c.logged) << "the text form redacts the same way";
}

// In "QueryAfterPrefix" the base path "/lab/" and "/api/health" meet in a single slash, and
// "?k=v&bare" moves behind the whole path. When logged, "k=v" keeps its key and becomes "k=xxxxx",
// while "bare" has no "=" to mark a key and is replaced whole. An empty value is replaced too, so
// "a=" becomes "a=xxxxx" and the log does not tell that it was empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlJoin,
    ::testing::Values(
        JoinCase{"Plain", "https://control.example", "/api/register", "https://control.example/api/register",
                 "https://control.example/api/register"},
        JoinCase{"TrailingSlash", "https://control.example/", "/api/register", "https://control.example/api/register",
                 "https://control.example/api/register"},
        JoinCase{"SeveralTrailingSlashes", "https://control.example//", "/api/register",
                 "https://control.example/api/register", "https://control.example/api/register"},
        JoinCase{"PathPrefix", "https://h:8443/corvane", "/api/register", "https://h:8443/corvane/api/register",
                 "https://h:8443/corvane/api/register"},
        JoinCase{"PathPrefixWithSlash", "https://h/corvane/", "/api/register", "https://h/corvane/api/register",
                 "https://h/corvane/api/register"},
        JoinCase{"ApiPathWithoutSlash", "https://h/corvane", "api/register", "https://h/corvane/api/register",
                 "https://h/corvane/api/register"},
        JoinCase{"Query", "https://h?token=s3cret", "/api/register", "https://h/api/register?token=s3cret",
                 "https://h/api/register?token=xxxxx"},
        JoinCase{"QueryAfterSlash", "https://h/?token=s3cret&region=eu", "/api/register",
                 "https://h/api/register?token=s3cret&region=eu", "https://h/api/register?token=xxxxx&region=xxxxx"},
        JoinCase{"QueryAfterPrefix", "http://127.0.0.1:8080/lab/?k=v&bare", "/api/health",
                 "http://127.0.0.1:8080/lab/api/health?k=v&bare", "http://127.0.0.1:8080/lab/api/health?k=xxxxx&xxxxx"},
        JoinCase{"EmptyQueryValue", "https://h/?a=&b=2", "/x", "https://h/x?a=&b=2", "https://h/x?a=xxxxx&b=xxxxx"},
        JoinCase{"FragmentDropped", "https://h/p#section", "/x", "https://h/p/x", "https://h/p/x"},
        JoinCase{"Password", "https://user:pw@h/?t=1", "/x", "https://user:pw@h/x?t=1", "https://user:xxxxx@h/x?t=xxxxx"},
        JoinCase{"Ipv6", "http://[fd7a::1]:9000?t=1", "/x", "http://[fd7a::1]:9000/x?t=1",
                 "http://[fd7a::1]:9000/x?t=xxxxx"}),
    [](const auto& info) { return std::string(info.param.name); });

// The base has no scheme, so it fails to parse and the error text must redact it without parsed
// fields. Both checks are needed: an error that left out the base altogether would pass the first
// one alone.
TEST(Url, JoinRejectsABaseThatIsNotAUrlWithoutQuotingItsQuery) {
  auto built = joinUrl("control.example?token=s3cret", "/api/register");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message().find("s3cret"), std::string::npos) << built.error().message();
  EXPECT_NE(built.error().message().find("control.example?token=xxxxx"), std::string::npos) << built.error().message();
}

// The first two inputs are refused by Url::parse, one for its scheme and one for having none, yet
// must still lose their secrets. The last one guards against redacting too much: user info can
// only stand before the first slash of the path.
TEST(Url, RedactsTextThatDoesNotParse) {
  EXPECT_EQ(redactUrlText("ftp://u:pw@h/p?x=1#frag"), "ftp://u:xxxxx@h/p?x=xxxxx");
  EXPECT_EQ(redactUrlText("not a url ?token=abc"), "not a url ?token=xxxxx");
  EXPECT_EQ(redactUrlText("https://h/user@x"), "https://h/user@x") << "an '@' in the path is no user info";
}

// Letters, digits and "-", ".", "_", "~" pass unchanged. The percent sign is encoded as well, so
// the input must be raw text: a segment that is already encoded would be encoded twice, "%2F"
// turning into "%252F".
TEST(Url, PathSegmentsCannotAddPathQueryOrFragment) {
  EXPECT_EQ(encodePathSegment("laptop-1.home_x~"), "laptop-1.home_x~");
  EXPECT_EQ(encodePathSegment("a/b?c=d#e f%"), "a%2Fb%3Fc%3Dd%23e%20f%25");
}

// The pairs are given with "user_id" first but come out with "models" first, because the map sorts
// its keys. That makes the result the same for equal sets of pairs.
TEST(Url, QueryKeysInSortedOrderWithValuesThatCannotSplitIt) {
  EXPECT_EQ(encodeQuery({}), "");
  EXPECT_EQ(encodeQuery({{"user_id", "u1"}, {"models", "openai/gpt-4o"}, {"providers", "openai"}}),
            "models=openai%2Fgpt-4o&providers=openai&user_id=u1");
  // Left as it is, the "&" in this value would start a second pair "b=c d" and the "#" would begin
  // a fragment. A space becomes "%20", not "+".
  EXPECT_EQ(encodeQuery({{"k", "a&b=c d#"}}), "k=a%26b%3Dc%20d%23");
}

}  // namespace
}  // namespace cv::net
