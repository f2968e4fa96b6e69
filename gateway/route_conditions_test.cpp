/*
 * Checks conditions against contexts built from JSON request bodies, along with the context
 * builder and the model rewriter themselves. Each table row goes through ctxFor, which fixes the
 * model and the user, and then through matchCondition, so it covers how the attribute is extracted
 * as well as how it is compared. The later tests call buildRouteCtx and rewriteModel for token
 * estimates, image detection, absent headers and re-encoding.
 */
#include "gateway/route_conditions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace cv::gateway {
namespace {

// The lookup owns a copy of the headers, so it stays valid when the returned context uses it after
// this function has ended. An absent name gives an empty string, and names must match in case
// because the map compares them exactly.
RouteCtx ctxFor(const std::string& body, std::map<std::string, std::string> headers = {}) {
  return buildRouteCtx("gpt-4o", "alice", body, [headers](std::string_view name) {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? std::string() : it->second;
  });
}

struct ConditionCase {
  std::string what;
  Condition cond;
  std::string body;
  bool want;
};

// GoogleTest prints a parameter through this operator, so a failing row shows its description
// instead of a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const ConditionCase& c) { return os << c.what; }

class Conditions : public ::testing::TestWithParam<ConditionCase> {};

TEST_P(Conditions, HoldAsTheTableSays) {
  const auto& c = GetParam();
  // The blanks around "Gold" exercise the trimming of attributes, and 12.5 can only pass a
  // comparison that accepts fractions.
  RouteCtx rc = ctxFor(c.body, {{"X-Tier", " Gold "}, {"X-Budget", "12.5"}});
  EXPECT_EQ(matchCondition(c.cond, rc), c.want);
}

const std::string kPlain = R"({"messages":[{"role":"user","content":"hi"}]})";
// At four bytes to a token, the 4000 bytes of content give 1000, which puts the rows right on the
// boundary: "gte" 1000 holds and "gt" 1000 does not.
const std::string kLong = R"({"messages":[{"role":"user","content":")" + std::string(4000, 'x') + R"("}]})";
// The part type is in mixed case, and the rows using this body still expect the image to be found.
const std::string kImage =
    R"({"messages":[{"role":"user","content":[{"type":"text","text":"look"},{"type":"Input_IMAGE_url","image_url":"u"}]}]})";
// The number and the boolean must reach the comparison as text: n becomes "7", which "gt" then
// reads back as a number greater than 6.
const std::string kMeta = R"({"metadata":{"team":"ml","n":7,"flag":true}})";

// The inner braces fill a Condition in the order attribute, op, key, value. The key matters only
// to header and metadata rows and is left empty in the others.
INSTANTIATE_TEST_SUITE_P(
    Table, Conditions,
    ::testing::Values(
        ConditionCase{"model eq ignores case", {" Model ", "EQ", "", "GPT-4O "}, kPlain, true},
        ConditionCase{"model ne", {"model", "ne", "", "gpt-4o"}, kPlain, false},
        ConditionCase{"model in list", {"model", "in", "", "llama3, GPT-4o ,x"}, kPlain, true},
        ConditionCase{"model contains", {"model", "contains", "", " 4O"}, kPlain, true},
        ConditionCase{"unknown op fails", {"model", "like", "", "gpt"}, kPlain, false},
        ConditionCase{"header trimmed and case-free", {"header", "eq", "X-Tier", "gold"}, kPlain, true},
        ConditionCase{"missing header is empty", {"header", "eq", "X-None", ""}, kPlain, true},
        ConditionCase{"contains on an empty attribute fails", {"header", "contains", "X-None", ""}, kPlain, false},
        ConditionCase{"header compared as a number", {"header", "gte", "X-Budget", "12.5"}, kPlain, true},
        ConditionCase{"numeric op on text fails", {"header", "gt", "X-Tier", "1"}, kPlain, false},
        ConditionCase{"numeric op on a non-number value fails", {"header", "lt", "X-Budget", "lots"}, kPlain, false},
        ConditionCase{"partly numeric text is no number", {"header", "lt", "X-Budget", "13abc"}, kPlain, false},
        ConditionCase{"end_user", {"end_user", "eq", "", "ALICE"}, kPlain, true},
        ConditionCase{"metadata string", {"metadata", "eq", "team", "ml"}, kMeta, true},
        ConditionCase{"metadata number as its text", {"metadata", "gt", "n", "6"}, kMeta, true},
        ConditionCase{"metadata bool as its text", {"metadata", "eq", "flag", "true"}, kMeta, true},
        ConditionCase{"no metadata compares empty with ne", {"metadata", "ne", "team", "x"}, kPlain, true},
        ConditionCase{"no metadata compares empty with eq", {"metadata", "eq", "team", "x"}, kPlain, false},
        ConditionCase{"has_image eq TRUE", {"has_image", "eq", "", "TRUE"}, kImage, true},
        ConditionCase{"has_image eq true without image", {"has_image", "eq", "", "true"}, kPlain, false},
        ConditionCase{"has_image NE true with image", {"has_image", "NE", "", " true "}, kImage, false},
        ConditionCase{"has_image eq false without image", {"has_image", "eq", "", "no"}, kPlain, true},
        ConditionCase{"prompt_tokens gte 1000 on 4000 bytes", {"prompt_tokens", "gte", "", " 1000 "}, kLong, true},
        ConditionCase{"prompt_tokens gt 1000 on 4000 bytes", {"prompt_tokens", "gt", "", "1000"}, kLong, false},
        ConditionCase{"prompt_tokens needs a whole number", {"prompt_tokens", "lt", "", "1e9"}, kLong, false},
        ConditionCase{"prompt_tokens unknown op", {"prompt_tokens", "in", "", "1000"}, kLong, false},
        ConditionCase{"unknown attribute", {"temperature", "eq", "", ""}, kPlain, false}));

TEST(RouteCtx, EstimatesTokensFromEveryTextAndFindsImages) {
  std::string body = R"({"messages":[{"content":"12345678"},{"content":[{"type":"text","text":"abcd"},)"
                     R"({"type":"image_url"}]},{"content":42}],"prompt":["aaaa","bb",3]})";
  RouteCtx rc = ctxFor(body);
  // The string content gives 8 bytes, the text part 4 and the two prompt strings 4 and 2, while
  // the numbers 42 and 3 add nothing. Integer division turns 18 / 4 into 4.
  EXPECT_EQ(rc.promptTokens, (8 + 4 + 4 + 2) / 4);
  EXPECT_TRUE(rc.hasImage);
  EXPECT_FALSE(rc.metadata);

  EXPECT_EQ(ctxFor(R"({"prompt":"abcdefgh"})").promptTokens, 2);
  RouteCtx broken = ctxFor("{not json");
  EXPECT_EQ(broken.promptTokens, 0);
  EXPECT_FALSE(broken.hasImage);
  // An empty metadata object counts as none, just like an absent one.
  EXPECT_FALSE(ctxFor(R"({"metadata":{}})").metadata);
}

TEST(RouteCtx, WithoutAHeaderLookupEveryHeaderIsEmpty) {
  // The null lookup must never be called; headerValue has to answer with an empty string instead.
  RouteCtx rc = buildRouteCtx("m", "", "{}", nullptr);
  EXPECT_EQ(rc.headerValue("X-CV-Target-Device"), "");
  EXPECT_TRUE(matchCondition({"header", "eq", "X-Any", ""}, rc));
}

TEST(RewriteModel, KeepsAnUnchangedBodyByteForByteAndReencodesAChangedOneSorted) {
  const std::string body = R"({"stream":true,  "model":"gpt-4o","metadata":{"a":1},"messages":[]})";
  // The double blank and the unsorted keys would not survive parsing and writing out again, so
  // equality shows that the body was left alone.
  EXPECT_EQ(rewriteModel(body, "gpt-4o"), body);
  // Changing the model also drops metadata, sorts the keys and removes the extra blanks.
  EXPECT_EQ(rewriteModel(body, "llama3"), R"({"messages":[],"model":"llama3","stream":true})");
  EXPECT_EQ(rewriteModel("not json", "llama3"), "not json");
  EXPECT_EQ(rewriteModel("[1,2]", "llama3"), "[1,2]");
  EXPECT_EQ(rewriteModel(R"({"messages":"<b>"})", "m"), R"({"messages":"\u003cb\u003e","model":"m"})");
}

}  // namespace
}  // namespace cv::gateway
