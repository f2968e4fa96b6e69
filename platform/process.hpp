#pragma once
// Running other programs: always an argument list, never a shell. run() waits and captures
// standard output and standard error together; start() leaves the program running and hands
// back a handle to wait for or kill it; startPiped() holds a conversation with it over its
// standard input and output.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace cv::platform {

// Matched with Error::is: the program could not be started at all (not found, not
// executable, bad working folder). A program that ran and failed is not a start failure.
const Error& errStartFailed();
// Matched with Error::is: the program no longer takes input (it closed its standard input
// or ended), or closeInput() was called.
const Error& errInputClosed();

struct ProcessSpec {
  std::vector<std::string> argv{};  // argv[0] is looked up in PATH when it holds no '/'
  std::string workingDir{};       // empty: the caller's
  // Added to the inherited environment; a name already present is replaced.
  std::vector<std::pair<std::string, std::string>> env{};
  std::optional<std::string> stdinText{};  // none: standard input is empty
  // Windows: start without a window (SW_HIDE and CREATE_NO_WINDOW). No meaning elsewhere.
  bool hideWindow = false;
  // start() only: standard output and standard error are appended here; empty: discarded.
  std::string outputFile{};
  // start() only: when the program ends, whatever it left running in its process group ends
  // too (a server's worker processes, which would otherwise hold their memory for good).
  bool endGroupWithProgram = false;
  // Runs the program without this process's privileges: on Linux, when this process runs as
  // root, as the user "nobody" with no supplementary groups and no way to gain privileges
  // again (kUnprivilegedUser); unchanged otherwise. For programs named from outside.
  bool dropPrivileges = false;
};

// The account dropPrivileges runs programs as.
inline constexpr std::string_view kUnprivilegedUser = "nobody";

struct ProcessResult {
  int exitCode = 0;  // -1 when a signal ended the program
  int signal = 0;    // the signal that ended it, 0 when it exited
  std::string output{};

  bool success() const { return exitCode == 0 && signal == 0; }
  // "exit status 3" or "signal: killed" when the program failed.
  Status status() const;
};

// A program left running by start(). Destroying the handle leaves the program running;
// it is still reaped when it ends, so no zombie stays behind.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  // Waits until the program ends; fails with the context's error when the context ends
  // first (the program keeps running then).
  virtual Result<ProcessResult> wait(const Context& ctx) = 0;
  // Kills the program and everything it started in its process group.
  virtual Status kill() = 0;
};

// Where a piped program's standard error goes. It is always read, so a program that
// floods it never blocks on it.
struct PipeOptions {
  // Each line of standard error, without its line end; a longer line arrives in pieces of
  // errorLineLimit bytes. Called on a thread of the handle's own. Empty: the last
  // errorTailBytes are kept for errorTail().
  std::function<void(std::string_view line)> errorLines{};
  size_t errorLineLimit = 4096;
  size_t errorTailBytes = 64 * 1024;
  // After the program ends, how long wait() lets the rest of standard error arrive (a
  // process that left the group may still hold it open).
  std::chrono::milliseconds errorDrainAfterExit{500};
};

// A program started by startPiped(). Each read and write is bounded by its own context: when
// that ends, the call returns the context's error and the program goes on. Destroying the
// handle closes the pipes, kills the program's process group and reaps the program.
class PipedProcess {
 public:
  virtual ~PipedProcess() = default;
  virtual int pid() const = 0;
  // Writes all of `data` to the program's standard input. A program that stopped reading
  // gives an errInputClosed error.
  virtual Status write(const Context& ctx, std::string_view data) = 0;
  // The next bytes the program wrote to standard output, at most `maxBytes`; empty once its
  // output has ended. One reader at a time; a reader and a writer may run at once.
  virtual Result<std::string> read(const Context& ctx, size_t maxBytes) = 0;
  // Closes standard input, so the program sees the end of its input.
  virtual void closeInput() = 0;
  // Waits for the program to end; when it has, what is left of its process group is killed.
  // Fails with the context's error when the context ends first (the program keeps running).
  virtual Result<ProcessResult> wait(const Context& ctx) = 0;
  // Kills the program and its process group.
  virtual Status kill() = 0;
  // The last bytes of standard error (without an errorLines sink).
  virtual std::string errorTail() const = 0;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the program to its end. When `ctx` ends first, the program and its process
  // group are killed and reaped, and the result is the context's error.
  virtual Result<ProcessResult> run(const Context& ctx, const ProcessSpec& spec) = 0;
  virtual Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec) = 0;
  // Starts the program with pipes to its standard input and output (spec.stdinText and
  // spec.outputFile do not apply). When `lifetime` ends, its process group is killed.
  virtual Result<std::unique_ptr<PipedProcess>> startPiped(const Context& lifetime, const ProcessSpec& spec,
                                                           PipeOptions options = {}) = 0;
};

// "a b 'c d'": an argument list as one line for log and error texts.
std::string describeArgv(const std::vector<std::string>& argv);

}  // namespace cv::platform
