#pragma once
// curl, a client nobody here wrote, against a test node: the node's certificate and the
// owner's token on every call, run as an argument list through the process runner.
#include <string>
#include <vector>

#include "platform/linux/process_linux.hpp"
#include "storage/test_node.hpp"

namespace cv::storage {

class NodeCurl {
 public:
  explicit NodeCurl(const TestNode& node) : node_(node) {}

  bool installed() {
    auto version = runner_.run(ctx_, {.argv = {"curl", "--version"}});
    return version && version->success();
  }
  // curl with `args` after the certificate and token; the output is what curl printed.
  Result<platform::ProcessResult> run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "--cacert", node_.cfg.root + "/.tls/cert.pem",
                                     "-H", std::string("Authorization: Bearer ") + kOwnerToken};
    argv.insert(argv.end(), args.begin(), args.end());
    return runner_.run(ctx_, {.argv = std::move(argv)});
  }
  // Just the output: the reply body unless `args` send it elsewhere.
  std::string output(const std::vector<std::string>& args) {
    auto r = run(args);
    return r ? r->output : "curl: " + r.error().message();
  }

 private:
  const TestNode& node_;
  platform::LinuxProcessRunner runner_;
  Context ctx_ = Context().withTimeout(std::chrono::seconds(60));
};

}  // namespace cv::storage
