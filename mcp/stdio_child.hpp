#pragma once
// One run of a stdio server's program: its pipes, the reader that matches answer lines to
// the callers waiting for them, and serialised writes.
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "mcp/jsonrpc.hpp"
#include "platform/process.hpp"

namespace cv::mcp {

class StdioChild {
 public:
  StdioChild(std::string serverName, std::unique_ptr<platform::PipedProcess> process, Context lifetime,
             size_t maxLine);
  // Kills the program, reaps it and joins the reader.
  ~StdioChild();
  StdioChild(const StdioChild&) = delete;
  StdioChild& operator=(const StdioChild&) = delete;

  // Writes `msg` as one line, then waits for the answer with its id (for a message without
  // an id: the first message with any id) until the context ends.
  Result<Message> call(const Context& ctx, const Message& msg);
  // Writes `msg` as one line.
  Status send(const Context& ctx, const Message& msg);
  // Kills the program; waiting callers get the exit error.
  void terminate();
  // True once the program's output ended.
  bool ended() const;
  int pid() const { return process_->pid(); }

 private:
  struct Waiter {
    std::string id;
    std::optional<Result<Message>> outcome;
  };

  void readLines();
  void deliver(Message msg);
  void endAll(const Error& err);
  Error exitError();
  Status writeLine(const Context& ctx, const std::string& line);

  const std::string name_;
  std::unique_ptr<platform::PipedProcess> process_;
  Context lifetime_;
  const size_t maxLine_;

  mutable std::mutex mu_;  // guards waiters_, ended_, endError_ and writing_
  std::condition_variable cv_;
  std::list<Waiter> waiters_;
  bool ended_ = false;
  std::optional<Error> endError_;
  bool writing_ = false;
  std::thread reader_;
};

}  // namespace cv::mcp
