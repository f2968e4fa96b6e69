/*
 * Asks a model server whether it answers and, when Ollama does not, looks on disk for its program
 * to tell "stopped" from "missing". The lookup runs only after a failed ping, and by default it is
 * ollamaBinaryPath, which takes the first program file it finds. waitBackendReady repeats
 * detectBackend, with a pause between probes, until it reports ready or time runs out.
 */
#include "ai/backend.hpp"

#include <cstdlib>
#include <filesystem>

#include "ai/ollama.hpp"
#include "ai/paths.hpp"
#include "base/text.hpp"
#include "platform/file_system.hpp"

namespace cv::ai {
namespace {

bool isProgramFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) && !std::filesystem::is_directory(p, ec);
}

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  for (const auto& dir : split(path, ':')) {
    // POSIX reads an empty PATH element as the current folder; it is skipped here, so "/a::/b"
    // searches only /a and /b.
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / name;
    if (isProgramFile(candidate) && platform::isExecutable(candidate.string())) return candidate.string();
  }
  return {};
}

}  // namespace

std::string ollamaBinaryPath() {
  if (std::string managed = managedOllamaPath(); isProgramFile(managed)) return managed;
  if (std::string onPath = findOnPath(ollamaProgramName()); !onPath.empty()) return onPath;
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) {
    auto p = std::filesystem::path(local) / "Programs" / "Ollama" / ollamaProgramName();
    if (isProgramFile(p)) return p.string();
  }
  return {};
}

std::string detectBackend(const Context& ctx, const std::string& backendIn, const std::string& upstreamIn,
                          const BinaryLookup& findBinary) {
  std::string backend = backendIn.empty() ? "ollama" : backendIn;
  std::string upstream = upstreamIn;
  // Decided before the default upstream is filled in, and without looking for an installed
  // program.
  if (backend == "openai") return pingOpenAI(ctx, upstream) ? backend_state::kReady : backend_state::kUnreachable;
  if (upstream.empty() && backend == "ollama") upstream = kDefaultOllamaUpstream;
  OllamaClient client(upstream);
  if (client.ping(ctx)) return backend_state::kReady;
  return findBinary && !findBinary().empty() ? backend_state::kStopped : backend_state::kMissing;
}

bool waitBackendReady(const Context& ctx, const std::string& backend, const std::string& upstream, Duration limit,
                      const WaitReadyOptions& opts) {
  Clock& clock = opts.clock ? *opts.clock : systemClock();
  TimePoint deadline = clock.now() + std::chrono::duration_cast<TimePoint::duration>(limit);
  for (;;) {
    // A limit for each probe keeps one hanging server call from using up the whole wait.
    if (detectBackend(ctx.withTimeout(opts.probeLimit), backend, upstream) == std::string(backend_state::kReady))
      return true;
    // Checked after the probe, so even a limit of zero probes once.
    if (ctx.done() || clock.now() >= deadline) return false;
    if (!sleepFor(ctx, opts.pause, clock)) return false;
  }
}

}  // namespace cv::ai
