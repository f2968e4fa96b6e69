#include "ai/supervise.hpp"

#include "base/files.hpp"
#include "base/log.hpp"

namespace cv::ai {

Duration RestartBackoff::afterRun(Duration ran) {
  if (ran > kShortRun) delay_ = kFirst;
  else if (delay_ < kCap) delay_ *= 2;
  return delay_;
}

void superviseOllama(const Context& ctx, const std::string& binaryPath, const std::string& modelsDir,
                     const SuperviseOptions& opts) {
  ProcessStarter& starter = opts.starter ? *opts.starter : systemProcessStarter();
  Clock& clock = opts.clock ? *opts.clock : systemClock();
  if (auto st = ensureDir(modelsDir, 0755); !st) CV_LOG("[ai] managed ollama: models dir: {}", st.error());

  ProcessSpec spec;
  spec.argv = {binaryPath, "serve"};
  spec.extraEnv = {"OLLAMA_HOST=" + opts.ollamaHost, "OLLAMA_MODELS=" + modelsDir};
  RestartBackoff backoff;
  while (!ctx.done()) {
    CV_LOG("[ai] managed ollama: launching {} (host={} models={})", binaryPath, opts.ollamaHost, modelsDir);
    TimePoint started = clock.now();
    Status exited = ok();
    if (auto child = starter.start(spec); !child) {
      exited = fail(child.error());
    } else {
      auto hook = ctx.onCancel([c = child->get()] { c->kill(); });
      exited = (*child)->wait();
    }
    if (ctx.done()) return;
    if (exited) CV_LOG("[ai] managed ollama exited");
    else CV_LOG("[ai] managed ollama exited: {}", exited.error());
    if (!sleepFor(ctx, backoff.afterRun(clock.now() - started), clock)) return;
  }
}

}  // namespace cv::ai
