#pragma once
// Starting programs by argument list (never through a shell), waiting for them and killing
// them with everything they started. The AI node runs Ollama and nvidia-smi this way.
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace cv::ai {

struct ProcessSpec {
  std::vector<std::string> argv;      // argv[0] is the program: a path, or a name looked up on PATH
  std::vector<std::string> extraEnv;  // "KEY=value" entries added to (or replacing) the inherited ones
  bool captureOutput = false;         // collect standard output and error for output()
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Blocks until the program ends: ok on exit code 0, else "exit status N" or "signal: killed".
  virtual Status wait() = 0;
  // Kills the program and every process it started; safe from another thread and after exit.
  virtual void kill() = 0;
  virtual int exitCode() const = 0;  // after wait(); -1 when killed by a signal
  virtual std::string output() const = 0;  // after wait(), with captureOutput
};

class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;
  virtual Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec) = 0;
};

// The starter of this operating system.
ProcessStarter& systemProcessStarter();

struct CommandOutput {
  int exitCode = 0;
  std::string output;
};
// Runs a program to its end with a time limit; the program is killed when `ctx` ends or the
// limit passes (then the error is the context's). A non-zero exit is not an error here.
Result<CommandOutput> runCommand(ProcessStarter& starter, const Context& ctx, std::vector<std::string> argv,
                                 Duration timeout);

}  // namespace cv::ai
