// The gateway of the gateway benchmark: the whole AI gateway (AiGateway) on loopback, with
// the parts the service gives it in production: gateway keys checked with the control
// server, the allowance gate and the usage reporter, all talking to the control server
// at the first argument. Its state (the certificate) goes to the folder at the second.
// Prints "port=<n>" once the three stores were filled and it listens; serves until killed.
// "--no-usage" after the two leaves the usage reporter out, to show what metering costs.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/ai_gateway.hpp"
#include "gateway/auth_validator.hpp"

using namespace cv;
using namespace cv::gateway;

namespace {

constexpr const char* kUserId = "bench-user";
constexpr const char* kDeviceId = "bench-gateway";
constexpr const char* kDeviceToken = "bench-device-token";

GatewayConfig benchConfig(const std::string& control, const std::string& stateDir, bool metering) {
  GatewayConfig cfg;
  cfg.userId = kUserId;
  cfg.deviceId = kDeviceId;
  cfg.baseUrl = control;
  cfg.token = kDeviceToken;
  cfg.stateDir = stateDir;
  cfg.listenHost = "127.0.0.1";
  cfg.pinnedPort = 0;
  GatewayAuthOptions auth;
  auth.baseUrl = control;
  cfg.authValidator = std::make_shared<GatewayAuthValidator>(auth);
  AllowanceOptions allowance;
  allowance.baseUrl = control;
  allowance.authToken = kDeviceToken;
  cfg.allowanceGate = std::make_shared<HttpAllowanceGate>(allowance);
  UsageReporterOptions usage;
  usage.baseUrl = control;
  usage.authToken = kDeviceToken;
  if (metering) cfg.usageReporter = std::make_shared<HttpUsageReporter>(usage);
  return cfg;
}

}  // namespace

int main(int argc, char** argv) {
  bool metering = argc == 3;
  if (argc != 3 && !(argc == 4 && std::string_view(argv[3]) == "--no-usage")) {
    std::fprintf(stderr, "usage: gateway_hop_gateway <control server URL> <state folder> [--no-usage]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  Context ctx = Context::background();
  auto gw = AiGateway::start(ctx, benchConfig(argv[1], argv[2], metering));
  if (!gw) {
    std::fprintf(stderr, "gateway: %s\n", gw.error().what());
    return 1;
  }
  (*gw)->refreshNow(ctx);
  std::printf("port=%d\n", (*gw)->port());
  std::fflush(stdout);
  auto served = (*gw)->serve();
  if (!served) std::fprintf(stderr, "serve: %s\n", served.error().what());
  return served ? 0 : 1;
}
