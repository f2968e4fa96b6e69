#include "base/text.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(GoDuration, MatchesGoFormatting) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {100ms, "100ms"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {60s, "1m0s"},
      {5min, "5m0s"},
      {90s, "1m30s"},
      {30min, "30m0s"},
      {1h, "1h0m0s"},
      {2h + 30min + 5s, "2h30m5s"},
      {-2s, "-2s"},
      {std::chrono::milliseconds(61001), "1m1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(goDuration(c.d), c.want) << c.want;
}

TEST(GoQuote, EscapesLikeStrconvQuote) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"no\xC2\xA0" "break", "\"no\\u00a0break\""},
      {"zero\xE2\x80\x8Bwidth", "\"zero\\u200bwidth\""},
      {"\xE3\x80\x80", "\"\\u3000\""},
      {"\xE2\x80\x94 dash", "\"\xE2\x80\x94 dash\""},
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << c.want;
}

TEST(TextHelpers, ListsPaddingAndTrimming) {
  EXPECT_EQ(goList({}), "[]");
  EXPECT_EQ(goList({"a", "b c"}), "[a b c]");
  EXPECT_EQ(padRight("ab", 5), "ab   ");
  EXPECT_EQ(padRight("abcdef", 3), "abcdef");
  EXPECT_EQ(trimSpace(" \t path\r\n"), "path");
  EXPECT_TRUE(equalFold("C:\\Program Files\\X.exe", "c:\\program files\\x.EXE"));
  EXPECT_FALSE(equalFold("abc", "abd"));
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(hasControlChars("host\nport"));
  EXPECT_FALSE(hasControlChars("host:51820"));
}

}  // namespace
}  // namespace cv
