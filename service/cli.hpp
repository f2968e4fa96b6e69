#pragma once
// The command line of corvane-service: install, uninstall, run, or (started by the service
// manager) the service itself.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace cv::service {

struct CommandActions {
  std::function<Result<bool>()> startedAsService;
  std::function<int()> runAsService;
  std::function<Status()> install;
  std::function<Status()> uninstall;
  std::function<int()> runForeground;
};

// `args` without the program name. Returns the process exit status.
int runCommandLine(const std::vector<std::string>& args, const CommandActions& actions, std::ostream& out,
                   std::ostream& err);

}  // namespace cv::service
