// Token counts found in reply bytes, and the bounded copies a relay feeds.
#include "gateway/usage_scan.hpp"

#include <gtest/gtest.h>

#include "gateway/side_buffers.hpp"

namespace cv::gateway {
namespace {

// Null and the quoted "4" both count as 0, because digits must follow the colons and spaces
// directly. In the two-event row the search starts at the second "usage", so 20 and 30 are found
// and the earlier counts of 1 are not.
TEST(ExtractUsage, ReadsTheCountsAfterTheLastUsageKey) {
  struct Case {
    const char* what;
    std::string bytes;
    int64_t prompt, completion;
    bool found;
  } cases[] = {
      {"plain", R"({"usage":{"prompt_tokens":7,"completion_tokens":3}})", 7, 3, true},
      {"spaces and colons", R"({"usage": {"prompt_tokens" :  12, "completion_tokens":: 5}})", 12, 5, true},
      {"no usage", R"({"choices":[]})", 0, 0, false},
      {"zero counts", R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})", 0, 0, false},
      {"no digits", R"({"usage":{"prompt_tokens":null,"completion_tokens":"4"}})", 0, 0, false},
      {"only completion", R"({"usage":{"completion_tokens":9}})", 0, 9, true},
      {"the last event's",
       "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n\n"
       "data: {\"usage\":{\"prompt_tokens\":20,\"completion_tokens\":30}}\n\n",
       20, 30, true},
      {"keys before the last usage do not count",
       R"({"prompt_tokens":99,"usage":{"completion_tokens":2}})", 0, 2, true},
      {"an endless number stops growing", R"({"usage":{"prompt_tokens":)" + std::string(40, '9') + "}}",
       999999999999999999, 0, true},
  };
  for (const auto& c : cases) {
    TokenUsage u = extractUsage(c.bytes);
    EXPECT_EQ(u.promptTokens, c.prompt) << c.what;
    EXPECT_EQ(u.completionTokens, c.completion) << c.what;
    EXPECT_EQ(u.found, c.found) << c.what;
  }
}

TEST(SideBuffers, TheTailIsTheLastBytesWhateverThePieceSizes) {
  // The sizes cover pieces far below the 1024 bytes kept, just below them, and larger than the
  // whole tail.
  for (size_t piece : {1u, 7u, 1000u, 4096u, 70000u}) {
    TailBuffer tail(1024);
    std::string all;
    // Writing stops once 10000 bytes are reached, so 4096 takes three writes and 70000 only one.
    // The letter changes with each piece, so that bytes kept from the wrong place show up.
    for (size_t i = 0; all.size() < 10000; ++i) {
      std::string p(piece, static_cast<char>('a' + i % 26));
      tail.write(p);
      all += p;
    }
    EXPECT_EQ(tail.tail(), std::string_view(all).substr(all.size() - 1024)) << "pieces of " << piece;
  }
  // Below its capacity the buffer gives back just what was written, with no padding.
  TailBuffer shortOne(1024);
  shortOne.write("abc");
  EXPECT_EQ(shortOne.tail(), "abc");
}

TEST(SideBuffers, TheCacheCopyIsGivenUpPastItsCap) {
  CapBuffer copy(10);
  copy.write("12345");
  // This fills the copy to exactly 10 bytes, which still fits. The eleventh byte goes over the
  // cap, and then the bytes already held are dropped as well, so a cut-off copy cannot be taken
  // for a whole one.
  copy.write("67890");
  EXPECT_FALSE(copy.over());
  EXPECT_EQ(copy.bytes(), "1234567890");
  copy.write("x");
  EXPECT_TRUE(copy.over());
  EXPECT_EQ(copy.bytes(), "");
  copy.write("");
  EXPECT_TRUE(copy.over()) << "once over, always over";
}

}  // namespace
}  // namespace cv::gateway
