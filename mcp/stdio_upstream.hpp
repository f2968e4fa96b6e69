#pragma once
// An upstream that runs a local program and speaks line-delimited JSON-RPC over its
// standard input and output. The program starts with the first exchange and again after
// it exits. One reader per program hands each answer to the caller waiting for its id, so
// calls of one session overlap, every wait ends with its caller's context, and an answer
// that comes after its caller gave up is dropped.
#include <memory>
#include <mutex>

#include "mcp/server_spec.hpp"
#include "mcp/stdio_command.hpp"
#include "mcp/upstream.hpp"
#include "platform/process.hpp"

namespace cv::mcp {

// The bytes of standard error an exit reports (the last ones).
inline constexpr size_t kStderrTailBytes = 4096;

struct StdioUpstreamOptions {
  SearchEnvironment search;  // how the command is found
  // Programs run without the service's privileges (platform::ProcessSpec::dropPrivileges).
  bool dropPrivileges = true;
  size_t maxLine = kMaxMessageBytes;  // longer output lines are skipped
};

class StdioChild;

class StdioUpstream final : public Upstream {
 public:
  StdioUpstream(ServerSpec spec, platform::ProcessRunner& runner, StdioUpstreamOptions opts);
  ~StdioUpstream() override;

  // Kills the program (its answers then end in errors); the next exchange fails.
  void close() override;
  const std::string& name() const override { return spec_.name; }
  Status notify(const Context& ctx, const Message& msg) override;
  Result<Message> rpc(const Context& ctx, const Message& msg) override;

  // The running program's process id, 0 when none runs.
  int pid() const;

 private:
  Result<std::shared_ptr<StdioChild>> ensure();

  const ServerSpec spec_;
  platform::ProcessRunner& runner_;
  const StdioUpstreamOptions opts_;
  mutable std::mutex mu_;  // guards child_ and closed_
  std::shared_ptr<StdioChild> child_;
  bool closed_ = false;
};

}  // namespace cv::mcp
