#pragma once
// Keeps a managed Ollama running: launches "<binary> serve", relaunches it when it exits
// with a growing pause, and kills it when the context ends.
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "platform/process.hpp"

namespace cv::ai {

// The pause before the next launch: 1 s at first; after a short run (at most `shortRun`)
// it doubles while it is below `cap` (2, 4, 8, 16, 32, 32 ... s); after a longer run it
// starts again at 1 s.
class RestartBackoff {
 public:
  static constexpr Duration kFirst = std::chrono::seconds(1);
  static constexpr Duration kShortRun = std::chrono::seconds(30);
  static constexpr Duration kCap = std::chrono::seconds(30);

  Duration afterRun(Duration ran);

 private:
  Duration delay_ = kFirst;
};

// What a supervisor says about each run of its program.
struct SupervisedRuns {
  std::function<void()> launching;                // before each launch
  std::function<void(const Status&)> exited;      // after a run that ended by itself
};

// Runs `spec` through `runner` until `ctx` ends, launching it again with RestartBackoff's
// pause after each run. When `ctx` ends the running program and its process group are
// killed and reaped.
void superviseProgram(const Context& ctx, platform::ProcessRunner& runner, const platform::ProcessSpec& spec,
                      const SupervisedRuns& runs, Clock& clock);

struct SuperviseOptions {
  std::string ollamaHost = "127.0.0.1:11434";  // OLLAMA_HOST of the child
  Clock* clock = nullptr;                       // null: the system clock
};

// Launches Ollama through `runner`. Returns when `ctx` ends; the running child and
// everything it started are then killed, and the child is reaped.
void superviseOllama(const Context& ctx, platform::ProcessRunner& runner, const std::string& binaryPath,
                     const std::string& modelsDir, const SuperviseOptions& opts = {});

}  // namespace cv::ai
