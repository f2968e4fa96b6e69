/*
 * Checks both lookups with known keys, unknown keys and keys in the wrong letter case, which must
 * count as unknown.
 */
#include "guardrails/categories.hpp"

#include <gtest/gtest.h>

namespace cv::guardrails {
namespace {

TEST(Categories, NamesAndModerationCodes) {
  EXPECT_EQ(categoryName("S1"), "Violent Crimes");
  EXPECT_EQ(categoryName("S10"), "Hate");
  EXPECT_EQ(categoryName("PG"), "Prompt Injection / Jailbreak");
  EXPECT_EQ(categoryName("s1"), "");  // codes are upper case
  // One past the last numbered code, S13.
  EXPECT_EQ(categoryName("S14"), "");

  struct Case {
    const char* category;
    std::optional<std::string_view> code;
  } cases[] = {
      {"harassment/threatening", "S10"}, {"self-harm/instructions", "S11"}, {"sexual", "S12"},
      {"sexual/minors", "S4"},           {"illicit/violent", "S1"},         {"illicit", "S2"},
      {"spam", std::nullopt},            {"Hate", std::nullopt},
  };
  // Optionals are compared whole, so "spam" and "Hate" pass only when no code comes back, not when
  // an empty one does.
  for (const auto& c : cases) EXPECT_EQ(moderationCategoryCode(c.category), c.code) << c.category;
}

}  // namespace
}  // namespace cv::guardrails
