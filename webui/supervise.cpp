/*
 * Builds the front end's command line and environment, then hands both to the supervisor shared
 * with the Ollama program. The process spec is made once per supervised run, before the first
 * launch, so every relaunch has the same port, backend and session key.
 */
#include "webui/supervise.hpp"

#include "ai/supervise.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "webui/secret.hpp"

namespace cv::webui {

std::vector<std::pair<std::string, std::string>> webUIEnvironment(const WebUIPaths& paths,
                                                                  const std::string& backendUrl,
                                                                  const std::string& sessionKey) {
  // The order matters to the unit tests, which compare the whole list and also index into it.
  return {{"DATA_DIR", paths.data},
          {"OLLAMA_BASE_URL", backendUrl.empty() ? kDefaultBackendUrl : backendUrl},
          {"WEBUI_AUTH", "True"},
          {"DEFAULT_USER_ROLE", "pending"},
          {"WEBUI_SECRET_KEY", sessionKey},
          {"ANONYMIZED_TELEMETRY", "False"}};
}

platform::ProcessSpec webUIServeSpec(const WebUIPaths& paths, const std::string& host, int port,
                                     const std::string& backendUrl, const std::string& sessionKey) {
  platform::ProcessSpec spec;
  spec.argv = {paths.launcher, "serve", "--host", host, "--port", std::to_string(port)};
  spec.env = webUIEnvironment(paths, backendUrl, sessionKey);
  spec.hideWindow = true;
  // Its server may start workers of its own; they end with it.
  spec.endGroupWithProgram = true;
  return spec;
}

void superviseWebUI(const Context& ctx, platform::ProcessRunner& runner, const WebUIPaths& paths, int port,
                    const std::string& backendUrl, const SuperviseWebUIOptions& opts) {
  Clock& clock = opts.clock ? *opts.clock : systemClock();
  // The Visual C++ runtime the front end's libraries need exists only on Windows
  // (platform/windows/vcredist_commands.hpp); there is nothing to prepare here.
  if (auto st = ensureDir(paths.dir, 0755); !st) CV_LOG("[webui] managed folder: {}", st.error());
  // Resolved here as well as in webUIEnvironment, so that the launch log line names the real
  // backend rather than an empty string.
  const std::string backend = backendUrl.empty() ? kDefaultBackendUrl : backendUrl;
  platform::ProcessSpec spec = webUIServeSpec(paths, opts.listenHost, port, backend, webUISecret(paths.secret));
  ai::superviseProgram(
      ctx, runner, spec,
      {.launching = [&] { CV_LOG("[webui] launching open-webui serve on {}:{} (ollama={})", opts.listenHost, port, backend); },
       .exited =
           [](const Status& exited) {
             // Only an exit that carries an error is logged; one with an ok status is silent.
             if (!exited) CV_LOG("[webui] exited: {}", exited.error());
           }},
      clock);
}

}  // namespace cv::webui
