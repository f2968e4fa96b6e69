/*
 * Exercises the reading and rewriting of chat bodies with small JSON texts and callbacks that
 * record what they are shown. The edit tests check two things together: which texts reached the
 * callback, and whether a re-encoded body came back. An absent body means that the caller's
 * original text stands. The extraction tests check which texts are picked and the role each one
 * carries.
 */
#include "guardrails/messages.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"

namespace cv::guardrails {
namespace {

// nestedIn(2, "1") gives "[[1]]", which is two levels deep.
std::string nestedIn(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Upper-cases every text it sees and records them.
struct Upper {
  std::vector<std::string> seen;
  TextEdit operator()(std::string& text) {
    // Recorded before the change, so `seen` holds the text as it was decoded from the body.
    seen.push_back(text);
    // The cast matters because toupper() is undefined for negative values, which bytes of 0x80 and
    // above can be in a plain char. In the default "C" locale those bytes come back unchanged, so
    // UTF-8 sequences survive.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return TextEdit::kReplace;
  }
};

TEST(EditMessageContents, RewritesStringContentsOnly) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> seen;
    std::optional<std::string> want;  // nullopt: the body stays as it was
  } cases[] = {
      {"string contents, re-encoded with sorted keys",
       R"({"model":"m","messages":[{"role":"user","content":"hi <b>"},{"content":"yo","role":"assistant"}],"a":1})",
       {"hi <b>", "yo"},
       R"({"a":1,"messages":[{"content":"HI \u003cB\u003e","role":"user"},{"content":"YO","role":"assistant"}],"model":"m"})"},
      {"list of parts and prompt untouched",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"prompt":"hi"})", {}, std::nullopt},
      {"any letter case of the keys", R"({"Messages":[{"CONTENT":"x"}]})", {"x"}, R"({"Messages":[{"CONTENT":"X"}]})"},
      {"non-object messages skipped", R"({"messages":["hi",{"content":"a"},null]})", {"a"},
       R"({"messages":["hi",{"content":"A"},null]})"},
      {"not JSON", R"({"messages":[{"content":"hi"})", {}, std::nullopt},
      {"not an object", R"([{"messages":[{"content":"hi"}]}])", {}, std::nullopt},
      {"messages not a list", R"({"messages":{"content":"hi"}})", {}, std::nullopt},
      {"invalid UTF-8 read as U+FFFD", "{\"messages\":[{\"content\":\"a\xFF\"}]}", {"a\xEF\xBF\xBD"},
       "{\"messages\":[{\"content\":\"A\xEF\xBF\xBD\"}]}"},
      {"lone surrogate escape read as U+FFFD", R"({"messages":[{"content":"a\ud800b\udc00\ud83d\ude00"}]})",
       {"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xF0\x9F\x98\x80"}, "{\"messages\":[{\"content\":\"A\xEF\xBF\xBD" "B\xEF\xBF\xBD\xF0\x9F\x98\x80\"}]}"},
  };
  for (const auto& c : cases) {
    Upper edit;
    // std::function copies the callable it is given; without std::ref the texts would be recorded
    // in the copy and `edit.seen` would stay empty.
    EditedBody out = editMessageContents(c.body, std::ref(edit));
    EXPECT_EQ(edit.seen, c.seen) << c.name;
    EXPECT_EQ(out.body, c.want) << c.name;
    EXPECT_FALSE(out.stopped) << c.name;
    EXPECT_FALSE(out.tooDeep) << c.name;
  }
}

TEST(EditMessageContents, KeptTextsLeaveTheBodyAsItWas) {
  // The odd spacing and the number 1.50 would not survive a re-encoding, which is why a body
  // without replacements has to be left alone.
  const std::string body = R"({ "messages": [ {"role": "user", "content": "hello"} ], "z": 1.50 })";
  int calls = 0;
  EditedBody out = editMessageContents(body, [&](std::string& text) {
    calls++;
    // The edit is given a copy of the text, and the copy is written back only on kReplace, so this
    // change is lost.
    text = "changed but kept";
    return TextEdit::kKeep;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(out.body.has_value());
  EXPECT_FALSE(out.stopped);
}

TEST(EditMessageContents, StopEndsThePassWithoutABody) {
  const std::string body = R"({"messages":[{"content":"a"},{"content":"stop"},{"content":"c"}]})";
  std::vector<std::string> seen;
  EditedBody out = editMessageContents(body, [&](std::string& text) {
    seen.push_back(text);
    if (text == "stop") return TextEdit::kStop;
    // "a" is replaced before the stop comes, yet no body is returned: a stop discards the
    // replacements already made.
    text = "x";
    return TextEdit::kReplace;
  });
  EXPECT_TRUE(out.stopped);
  EXPECT_FALSE(out.body.has_value());
  // "c" is missing because the walk makes no further calls after the stop.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "stop"}));
}

// The outer object counts as one level, so kMaxJsonDepth - 1 arrays inside it land exactly on the
// limit and are still read. Brackets that are never closed are not valid JSON, so that row is
// unreadable without being reported as too deep. The row with a bad byte counts as valid once that
// byte is read as U+FFFD.
TEST(EditMessageContents, TooDeepValidJsonIsReportedAndNotRead) {
  struct Case {
    std::string name;
    std::string body;
    bool tooDeep;
    bool read;  // the edit saw the content
  } cases[] = {
      {"deep valid JSON",
       R"({"messages":[{"content":"hi"}],"x":)" + nestedIn(kMaxJsonDepth + 10, "1") + "}", true, false},
      {"deep with invalid UTF-8", "{\"messages\":[{\"content\":\"h\xFF\"}],\"x\":" + nestedIn(kMaxJsonDepth + 10, "1") + "}",
       true, false},
      {"deep but not JSON", R"({"messages":[{"content":"hi"}],"x":)" + std::string(kMaxJsonDepth + 10, '['), false,
       false},
      {"at the limit", R"({"messages":[{"content":"hi"}],"x":)" + nestedIn(kMaxJsonDepth - 1, "1") + "}", false, true},
  };
  for (const auto& c : cases) {
    Upper edit;
    EditedBody out = editMessageContents(c.body, std::ref(edit));
    EXPECT_EQ(out.tooDeep, c.tooDeep) << c.name;
    // nestedTooDeep() reaches its answer by its own path, and it must agree with the flag that an
    // edit sets for the same body.
    EXPECT_EQ(nestedTooDeep(c.body), c.tooDeep) << c.name;
    EXPECT_EQ(edit.seen.size(), c.read ? 1u : 0u) << c.name;
    EXPECT_EQ(out.body.has_value(), c.read) << c.name;
  }
}

// The second choice's content is a list and the last choice is a bare string, so neither reaches
// the edit. The top-level "messages" must stay in lower case, since only "choices" is walked.
TEST(EditChoiceTexts, MessageContentThenTextOfEachChoice) {
  const std::string body =
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":"one"},"text":"two"},)"
      R"({"message":{"content":[{"type":"text","text":"parts"}]}},{"text":"three"},"odd"],"messages":[{"content":"req"}]})";
  Upper edit;
  EditedBody out = editChoiceTexts(body, std::ref(edit));
  EXPECT_EQ(edit.seen, (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_TRUE(out.body.has_value());
  auto json = parseJson(*out.body);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(jsonCompact((*json)["choices"]),
            R"([{"index":0,"message":{"content":"ONE","role":"assistant"},"text":"TWO"},)"
            R"({"message":{"content":[{"text":"parts","type":"text"}]}},{"text":"THREE"},"odd"])");
  EXPECT_EQ(jsonCompact((*json)["messages"]), R"([{"content":"req"}])");
}

// Five messages give three results: the empty content and the list of parts are skipped. A message
// without a role is kept with an empty one.
TEST(ExtractMessages, NonEmptyStringContentsWithTheirRoles) {
  auto msgs = extractMessages(
      R"({"messages":[{"role":"system","content":"be nice"},{"role":"user","content":""},)"
      R"({"role":"user","content":[{"type":"text","text":"parts"}]},{"content":"no role"},{"role":"user","content":"hi"}]})");
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].role, "system");
  EXPECT_EQ(msgs[0].content, "be nice");
  EXPECT_EQ(msgs[1].role, "");
  EXPECT_EQ(msgs[1].content, "no role");
  EXPECT_EQ(msgs[2].role, "user");
  EXPECT_EQ(msgs[2].content, "hi");
  EXPECT_TRUE(extractMessages("not json").empty());
}

// An empty content counts as missing, so the second choice falls back to its "text". The last two
// choices have no usable string and add nothing. The role "x" in the body is ignored.
TEST(ExtractResponseMessages, ContentElseTextAsAssistant) {
  auto msgs = extractResponseMessages(
      R"({"choices":[{"message":{"role":"x","content":"from message"},"text":"ignored"},)"
      R"({"message":{"content":""},"text":"from text"},{"text":""},{"message":{"content":null}}]})");
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].role, "assistant");
  EXPECT_EQ(msgs[0].content, "from message");
  EXPECT_EQ(msgs[1].role, "assistant");
  EXPECT_EQ(msgs[1].content, "from text");
}

}  // namespace
}  // namespace cv::guardrails
