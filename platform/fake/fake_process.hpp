#pragma once
// A process runner for tests: records every call and answers from a script. A command the
// script does not know fails the running test.
#include <functional>
#include <mutex>
#include <vector>

#include "platform/process.hpp"

namespace cv::platform {

class FakeProcessRunner final : public ProcessRunner {
 public:
  struct Reply {
    int exitCode = 0;
    std::string output{};
    std::optional<Error> startError{};  // the program "could not be started"
    bool blockUntilCancelled = false;  // run() returns only when its context ends
  };

  // A piped program's part in a conversation.
  struct PipedScript {
    std::string greeting{};  // on standard output as soon as it starts
    // Each whole line written to standard input (without its '\n') gets this text on
    // standard output; empty: no answer.
    std::function<std::string(const std::string& line)> reply{};
    std::string errorTail{};
    int exitCode = 0;  // once its input is closed, it ends with this status
  };

  // Calls whose argument list begins with `argvPrefix` get `reply`; the longest matching
  // prefix wins, and among equals the latest.
  void on(std::vector<std::string> argvPrefix, Reply reply);
  void on(std::vector<std::string> argvPrefix) { on(std::move(argvPrefix), Reply()); }

  void onPiped(std::vector<std::string> argvPrefix, PipedScript script);

  std::vector<ProcessSpec> calls() const;
  std::vector<std::vector<std::string>> argvs() const;
  // Detached starts that were killed, by pid.
  std::vector<int> killed() const;

  Result<ProcessResult> run(const Context& ctx, const ProcessSpec& spec) override;
  Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec) override;
  Result<std::unique_ptr<PipedProcess>> startPiped(const Context& lifetime, const ProcessSpec& spec,
                                                   PipeOptions options = {}) override;

 private:
  template <class T>
  static const T* longestMatch(const std::vector<std::pair<std::vector<std::string>, T>>& script,
                               const std::vector<std::string>& argv);

  mutable std::mutex mu_;  // guards the script, the records and nextPid_
  std::vector<std::pair<std::vector<std::string>, Reply>> script_;
  std::vector<std::pair<std::vector<std::string>, PipedScript>> pipedScript_;
  std::vector<ProcessSpec> calls_;
  std::vector<int> killed_;
  int nextPid_ = 1000;
};

}  // namespace cv::platform
