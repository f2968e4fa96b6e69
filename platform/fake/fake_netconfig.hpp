#pragma once
// NetConfig for tests: records each change as one line of text and fails on request.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netconfig.hpp"

namespace cv::platform {

class FakeNetConfig final : public NetConfig {
 public:
  // Calls whose record starts with `prefix` fail with `error`.
  void failOn(std::string prefix, std::string error);
  // "rule replace <name> <group> <program>".
  std::vector<std::string> calls() const;

  Status replaceInboundProgramRule(const Context& ctx, const InboundProgramRule& rule) override;

 private:
  Status record(std::string call);
  mutable std::mutex mu_;  // guards calls_ and failures_
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
};

}  // namespace cv::platform
