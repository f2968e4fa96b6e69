/*
 * Compares the text helpers with exact expected output, mostly through tables of input and wanted
 * text. The duration and quoting tables hold literal strings in Go's form. The UTF-8 table checks
 * replacement and validation against each other, so a change in decoding shows up in both.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(GoDuration, MatchesGoFormatting) {
  // The cases sit on each side of a change of unit: 30s stays in seconds, 60s becomes "1m0s" and
  // 1h becomes "1h0m0s". 61001 ms is one minute and 1.001 seconds, where the inner zeros must
  // stay.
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
  // The NUL case passes its length of 4, because a string built from the bare literal would end
  // before the NUL. "break" is a separate literal because a hex escape takes in every hex digit
  // that follows, and b is one. The dash U+2014 lies between two escaped ranges and is kept as it
  // is.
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
  // Text longer than the width is not cut.
  EXPECT_EQ(padRight("abcdef", 3), "abcdef");
  EXPECT_EQ(trimSpace(" \t path\r\n"), "path");
  // Only letters are folded; the colon, backslashes and dot have to match as they are.
  EXPECT_TRUE(equalFold("C:\\Program Files\\X.exe", "c:\\program files\\x.EXE"));
  EXPECT_FALSE(equalFold("abc", "abd"));
  // The empty part between the commas is kept here, while splitFields() below takes two tabs as
  // one gap and drops the white space at both ends.
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(splitFields("  0.0.0.0\t\t0.0.0.0  10.0.0.1 \r"),
            (std::vector<std::string_view>{"0.0.0.0", "0.0.0.0", "10.0.0.1"}));
  EXPECT_TRUE(splitFields(" \t\r\n").empty());
  EXPECT_TRUE(hasControlChars("host\nport"));
  EXPECT_FALSE(hasControlChars("host:51820"));
}

TEST(Utf8, InvalidBytesBecomeOneReplacementEach) {
  const std::string r = std::string(kReplacementChar);
  // Replacement goes byte by byte. In the cut sequence, E2 fails because a third byte is absent,
  // then 82 fails because it cannot begin a sequence, so two marks are expected.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},  // two- and four-byte forms kept
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r + r},                           // a cut sequence: each byte
      {"\xC0\xAF", r + r},                           // overlong "/"
      {"\xED\xA0\x80", r + r + r},                  // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},         // past U+10FFFF
      {"\x80x", r + "x"},                             // a lone continuation byte
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},              // U+FFFD itself is valid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replaceInvalidUtf8(c.in), c.want) << goQuote(c.in);
    // Text is valid exactly when replacement leaves it unchanged. This holds for U+FFFD in the
    // input too, since it is copied as an ordinary character.
    EXPECT_EQ(validUtf8(c.in), c.in == c.want) << goQuote(c.in);
  }
  EXPECT_EQ(decodeUtf8("\xE2\x80\x94").rune, 0x2014u);
  EXPECT_EQ(decodeUtf8("\xE2\x80\x94").size, 3u);
}

}  // namespace
}  // namespace cv
