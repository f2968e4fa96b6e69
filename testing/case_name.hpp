#pragma once
// Table-driven tests print each case by its `name`. Without a printer GoogleTest shows a
// parameter as a dump of its bytes, pointers included, so the test names that ctest lists
// would change from build to build. A test file brings this in beside its case types:
//   using cv::testing::PrintTo;
#include <concepts>
#include <ostream>
#include <string_view>

namespace cv::testing {

template <typename Case>
concept NamedCase = requires(const Case& c) {
  { c.name } -> std::convertible_to<std::string_view>;
};

template <NamedCase Case>
void PrintTo(const Case& c, std::ostream* os) {
  *os << std::string_view(c.name);
}

}  // namespace cv::testing
