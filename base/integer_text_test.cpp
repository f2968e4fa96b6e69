/*
 * Runs parseInt64 over a table of texts and compares the optionals whole, so a refused text cannot
 * pass as zero.
 */
#include "base/integer_text.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

// The table holds both ends of int64_t and one step past the upper end, signs without digits,
// doubled signs, and numbers with something before or after them.
TEST(ParseInt64, OnlyTheWholeTextAsANumber) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"++5", std::nullopt},
      {"12abc", std::nullopt},
      {"abc", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt64(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace cv
