#pragma once
// Sets or unsets one environment variable for the life of the object and puts the old
// value back afterwards. The environment is process-wide: use from the test's own thread
// while no other thread reads it.
#include <optional>
#include <string>

namespace cv::testing {

class ScopedEnv {
 public:
  // A value of std::nullopt unsets the variable.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace cv::testing
