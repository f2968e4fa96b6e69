/*
 * Runs text through both JSON parsers and checks what comes back by dumping it, comparing it or
 * reading it by key. Tables of cases cover escaping and nesting, and single checks cover key
 * order, malformed text and typed reads with a fallback. The nesting cases give the same text to
 * the plain and the ordered parser, so the two must agree on what they accept and on the error
 * message.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace cv {
namespace {

TEST(Json, EscapesLikeGoEncoder) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"<script>&", "\"\\u003cscript\\u003e\\u0026\""},
      {"line\nend", "\"line\\nend\""},
      {"sep\xE2\x80\xA8", "\"sep\\u2028\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},  // invalid UTF-8 is replaced, never thrown
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonCompact(Json(c.in)), c.want) << c.want;
}

TEST(Json, OrderedOutputKeepsKeyOrderAndIndentsTwoSpaces) {
  // The keys go in out of alphabetical order, so sorted output, with device_name first, would
  // fail.
  OrderedJson j;
  j["token"] = "t";
  j["device_name"] = "pc";
  j["list"] = Json::array();
  EXPECT_EQ(jsonCompact(j), R"({"token":"t","device_name":"pc","list":[]})");
  EXPECT_EQ(jsonIndent(j), "{\n  \"token\": \"t\",\n  \"device_name\": \"pc\",\n  \"list\": []\n}");
}

TEST(Json, ParseNeverThrows) {
  // Three different failures: a syntax error, no text at all, and a complete value with more text
  // after it.
  EXPECT_FALSE(parseJson("{not json"));
  EXPECT_FALSE(parseJson(""));
  EXPECT_FALSE(parseJson("{\"a\":1} trailing"));
  auto ok = parseJson(R"({"a":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"], 1);
}

// nested(2, "[", "]") gives "[[]]". Nothing is put in the middle, so with an object opener the
// caller has to insert the innermost value.
std::string nested(int depth, std::string_view open, std::string_view close) {
  std::string text;
  for (int i = 0; i < depth; i++) text += open;
  for (int i = 0; i < depth; i++) text += close;
  return text;
}

// The limit counts arrays and objects alike, and only outside strings: brackets in a string,
// after an escaped quote too, are text.
TEST(Json, NestingDeeperThanTheLimitIsRefusedWhileParsing) {
  const std::string tooDeep = "invalid JSON: nested deeper than 512 levels";
  // The loop adds 1024 more pairs, so there are more opening brackets than the limit allows
  // levels. A count that did not go down at each closing bracket would refuse this text.
  std::string wide = "[[]";  // many closed arrays side by side: depth 2 only
  for (int i = 0; i < 2 * kMaxJsonDepth; i++) wide += ",[]";
  wide += "]";
  // The opener {"a": is five characters long, so depth * 5 is the offset just after the last
  // opener. For 512 levels the "1" is inserted at 2560, and the length of 0 means that nothing is
  // overwritten.
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {nested(kMaxJsonDepth, "[", "]"), true},
      {nested(kMaxJsonDepth + 1, "[", "]"), false},
      {nested(kMaxJsonDepth, "{\"a\":", "}").replace(kMaxJsonDepth * 5, 0, "1"), true},
      {nested(kMaxJsonDepth + 1, "{\"a\":", "}").replace((kMaxJsonDepth + 1) * 5, 0, "1"), false},
      {nested(100000, "[", "]"), false},
      {"[\"" + std::string(5000, '[') + "\"]", true},
      {"[\"\\\"" + std::string(5000, '{') + "\"]", true},
      {wide, true},
  };
  for (const auto& c : cases) {
    auto plain = parseJson(c.text);
    auto ordered = parseOrderedJson(c.text);
    EXPECT_EQ(plain.has_value(), c.accepted) << c.text.substr(0, 40);
    EXPECT_EQ(ordered.has_value(), c.accepted) << c.text.substr(0, 40);
    // Only an accepted text has a value to read. Dumping it and parsing it again must give an
    // equal value, at the full 512 levels too.
    if (plain) {
      EXPECT_EQ(*parseJson(jsonCompact(*plain)), *plain);
    }
    if (!c.accepted) {
      EXPECT_EQ(plain.error().message(), tooDeep);
      EXPECT_EQ(ordered.error().message(), tooDeep);
    }
  }
}

TEST(Json, KeysMatchInAnyLetterCaseExactFirst) {
  // "Token" stands before "token", so a search that took the first match in any letter case would
  // return "x".
  auto j = *parseJson(R"({"CMD":"join","Token":"x","token":"exact","n":"7","flag":true})");
  EXPECT_EQ(jsonString(j, "cmd"), "join");
  EXPECT_EQ(jsonString(j, "token"), "exact");
  EXPECT_EQ(jsonString(j, "missing", "dflt"), "dflt");
  EXPECT_EQ(jsonInt(j, "n", -1), -1);  // a string is not a number
  // Numbers no int64 can hold give the fallback, never a wrapped or undefined value.
  auto nums = *parseJson(R"({"big":1e20,"neg":-1e20,"huge":18446744073709551615,"ok":4294967496,"f":2.9})");
  // An int64 ends near 9.2e18, so 1e20 does not fit. 4294967496 is 2^32 + 200 and would come back
  // as 200 if cut to 32 bits; 2.9 loses its fraction and gives 2.
  EXPECT_EQ(jsonInt(nums, "big", -1), -1);
  EXPECT_EQ(jsonInt(nums, "neg", -1), -1);
  EXPECT_EQ(jsonInt(nums, "huge", -1), -1);
  EXPECT_EQ(jsonInt(nums, "ok", -1), 4294967496);
  EXPECT_EQ(jsonInt(nums, "f", -1), 2);
  EXPECT_TRUE(jsonBool(j, "FLAG"));
  EXPECT_EQ(findKey(Json::array(), "x"), nullptr);
}

}  // namespace
}  // namespace cv
