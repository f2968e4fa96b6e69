#pragma once
// Keeps the web chat front end running: "open-webui serve" with its fixed environment,
// launched again with the Ollama supervisor's pause after each exit, killed with its
// process group when the run ends.
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "platform/process.hpp"
#include "webui/paths.hpp"

namespace cv::webui {

inline constexpr const char* kDefaultBackendUrl = "http://127.0.0.1:11434";
// The front end creates any account a visitor asks for while it waits for its first one,
// and makes the first one admin: it listens on loopback only, never on every interface.
inline constexpr const char* kWebUIListenHost = "127.0.0.1";

struct SuperviseWebUIOptions {
  std::string listenHost = kWebUIListenHost;
  Clock* clock = nullptr;  // null: the system clock
};

// What the front end is started with beside the service's environment.
std::vector<std::pair<std::string, std::string>> webUIEnvironment(const WebUIPaths& paths,
                                                                  const std::string& backendUrl,
                                                                  const std::string& sessionKey);

// The launcher's argument list: serve --host <host> --port <port>.
platform::ProcessSpec webUIServeSpec(const WebUIPaths& paths, const std::string& host, int port,
                                     const std::string& backendUrl, const std::string& sessionKey);

// Runs the front end until `ctx` ends. An empty backend URL is kDefaultBackendUrl.
void superviseWebUI(const Context& ctx, platform::ProcessRunner& runner, const WebUIPaths& paths, int port,
                    const std::string& backendUrl, const SuperviseWebUIOptions& opts = {});

}  // namespace cv::webui
