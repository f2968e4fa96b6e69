#pragma once
// The AI node: an HTTPS model API for the owner's other devices in front of a local Ollama
// or OpenAI-compatible backend, reporting its port, fingerprint, models and hardware.
#include <atomic>
#include <memory>
#include <string>

#include "ai/ollama.hpp"
#include "ai/proxy.hpp"
#include "ai/records.hpp"
#include "ai/status_reporter.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "hosted/auth.hpp"
#include "net/router.hpp"
#include "platform/hardware.hpp"
#include "platform/process.hpp"

namespace cv::ai {

inline constexpr int kAINodePort = 36130;

struct Config {
  std::string userId;    // only this user's tokens are served
  std::string deviceId;
  std::string meshIp;    // goes into the certificate
  std::string backend;   // "ollama" (also when empty) or "openai"
  std::string upstream;  // empty with Ollama: the local default
  std::string stateDir;  // TLS files; empty: defaultAIStatePath()
  std::shared_ptr<hosted::AuthValidator> authValidator;
  std::shared_ptr<StatusReporter> statusReporter;  // none: no heartbeat

  // Fixed values, overridable for tests.
  std::string listenHost = "0.0.0.0";
  int pinnedPort = kAINodePort;
  Duration heartbeatPeriod = std::chrono::seconds(60);
  Duration shutdownGrace = std::chrono::seconds(5);
  Clock* clock = nullptr;                       // null: the system clock
  // Runs the hardware queries (nvidia-smi); the program chooses the system's. Required
  // unless `hardware` is given.
  std::shared_ptr<platform::ProcessRunner> runner;
  std::shared_ptr<platform::Hardware> hardware;  // null: this machine's, through `runner`
  std::string diskPath;                         // where free disk is measured; empty: managed folder
};

class Server {
 public:
  // Checks the backend, makes the certificate and starts listening (nothing is served yet).
  static Result<std::unique_ptr<Server>> start(const Context& ctx, Config cfg);
  ~Server();
  // Serves until `ctx` ends (no error) or serving fails.
  Status serve();

  int port() const { return port_.load(); }
  const std::string& certFingerprint() const { return certFP_; }
  // What the heartbeat sends.
  StatusUpdate statusUpdate(const Context& ctx);

 private:
  Server(const Context& ctx, Config cfg, net::Url upstream);
  net::Handler routes();
  hosted::AuthOptions authOptions() const;
  net::ForwardSelector forwardSelector();
  void handleHealth(net::Request& req, net::ResponseWriter& w);
  Result<std::vector<ModelInfo>> listModels(const Context& ctx);

  Context ctx_;
  Config cfg_;
  Clock& clock_;
  TimePoint started_;
  std::atomic<int> port_{0};
  std::string certFP_;
  ReverseProxy proxy_;
  OllamaClient ollama_;
  Resources res_;
  std::unique_ptr<net::Server> http_;
};

// Builds and runs the node until `ctx` ends (no error) or it fails.
Status run(const Context& ctx, Config cfg);

// This machine's hardware, with nvidia-smi run through `runner`.
std::shared_ptr<platform::Hardware> systemHardware(std::shared_ptr<platform::ProcessRunner> runner);

}  // namespace cv::ai
