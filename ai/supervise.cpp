#include "ai/supervise.hpp"

#include "base/files.hpp"
#include "base/log.hpp"

namespace cv::ai {
namespace {

// How long a killed child may take to be reaped before its handle is left to reap it later.
constexpr Duration kReapLimit = std::chrono::seconds(10);

// Runs the child until it exits. When `ctx` ends first (or waiting fails), the child is
// killed with its process group and reaped, so that no second Ollama ever runs beside it.
Status runUntilExitOrCancel(const Context& ctx, platform::ProcessRunner& runner, const platform::ProcessSpec& spec) {
  auto child = runner.start(spec);
  if (!child) return fail(child.error());
  auto exited = (*child)->wait(ctx);
  if (exited) return exited->status();
  (void)(*child)->kill();
  (void)(*child)->wait(Context().withTimeout(kReapLimit));
  return fail(exited.error());
}

}  // namespace

Duration RestartBackoff::afterRun(Duration ran) {
  if (ran > kShortRun) delay_ = kFirst;
  else if (delay_ < kCap) delay_ *= 2;
  return delay_;
}

void superviseProgram(const Context& ctx, platform::ProcessRunner& runner, const platform::ProcessSpec& spec,
                      const SupervisedRuns& runs, Clock& clock) {
  RestartBackoff backoff;
  while (!ctx.done()) {
    if (runs.launching) runs.launching();
    TimePoint started = clock.now();
    Status exited = runUntilExitOrCancel(ctx, runner, spec);
    if (ctx.done()) return;
    if (runs.exited) runs.exited(exited);
    if (!sleepFor(ctx, backoff.afterRun(clock.now() - started), clock)) return;
  }
}

void superviseOllama(const Context& ctx, platform::ProcessRunner& runner, const std::string& binaryPath,
                     const std::string& modelsDir, const SuperviseOptions& opts) {
  Clock& clock = opts.clock ? *opts.clock : systemClock();
  if (auto st = ensureDir(modelsDir, 0755); !st) CV_LOG("[ai] managed ollama: models dir: {}", st.error());

  platform::ProcessSpec spec;
  spec.argv = {binaryPath, "serve"};
  spec.env = {{"OLLAMA_HOST", opts.ollamaHost}, {"OLLAMA_MODELS", modelsDir}};
  // Model runners started by a server that then died would keep their memory for good.
  spec.endGroupWithProgram = true;
  superviseProgram(ctx, runner, spec,
                   {.launching =
                        [&] {
                          CV_LOG("[ai] managed ollama: launching {} (host={} models={})", binaryPath,
                                 opts.ollamaHost, modelsDir);
                        },
                    .exited =
                        [](const Status& exited) {
                          if (exited) CV_LOG("[ai] managed ollama exited");
                          else CV_LOG("[ai] managed ollama exited: {}", exited.error());
                        }},
                   clock);
}

}  // namespace cv::ai
