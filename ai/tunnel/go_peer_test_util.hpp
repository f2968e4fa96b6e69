#pragma once
// Tests only: the Go peer (testing/yamux_peer, hashicorp/yamux) as a running program.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "platform/linux/process_linux.hpp"

namespace cv::tunnel::testing {

// Why the peer cannot run here; nullopt when it can.
inline std::optional<std::string> goPeerMissing() {
  if (std::string(CV_YAMUX_PEER).empty()) return "go is not installed: run scripts/setup (golang-go)";
  return std::nullopt;
}

// The peer in endpoint mode, its HTTP port read from its first line. Ends with the object.
class GoEndpoint {
 public:
  GoEndpoint() {
    auto p = runner_.startPiped(lifetime_, {.argv = {CV_YAMUX_PEER, "endpoint"}});
    if (!p) {
      error = p.error().message();
      return;
    }
    process_ = std::move(*p);
    std::string out;
    Context bound = Context().withTimeout(std::chrono::seconds(20));
    while (out.find('\n') == std::string::npos) {
      auto chunk = process_->read(bound, 256);
      if (!chunk || chunk->empty()) {
        error = "no port from the peer: " + process_->errorTail();
        return;
      }
      out += *chunk;
    }
    if (!out.starts_with("listening ")) {
      error = "unexpected first line: " + out;
      return;
    }
    port = std::atoi(out.c_str() + 10);
  }
  ~GoEndpoint() { lifetime_.cancel(); }

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
  std::string tunnelUrl() const { return "ws://127.0.0.1:" + std::to_string(port) + "/tunnel"; }

  int port = 0;
  std::string error;

 private:
  platform::LinuxProcessRunner runner_;
  Context lifetime_;
  std::unique_ptr<platform::PipedProcess> process_;
};

}  // namespace cv::tunnel::testing
