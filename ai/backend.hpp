#pragma once
// Is a model backend there, and if not, could one be started?
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"

namespace cv::ai {

// "ready", "missing" (no Ollama answers and none is installed), "stopped" (installed but
// not answering), "unreachable" (an OpenAI-compatible backend does not answer).
namespace backend_state {
inline constexpr const char* kReady = "ready";
inline constexpr const char* kMissing = "missing";
inline constexpr const char* kStopped = "stopped";
inline constexpr const char* kUnreachable = "unreachable";
}  // namespace backend_state

// The first Ollama program found: the managed one, "ollama" on PATH, then the per-user
// install under LOCALAPPDATA. Empty when there is none.
std::string ollamaBinaryPath();

using BinaryLookup = std::function<std::string()>;

// An empty backend is "ollama"; an empty upstream for Ollama is the local default.
std::string detectBackend(const Context& ctx, const std::string& backend, const std::string& upstream,
                          const BinaryLookup& findBinary = ollamaBinaryPath);

struct WaitReadyOptions {
  Duration probeLimit = std::chrono::seconds(2);  // each detectBackend
  Duration pause = std::chrono::seconds(1);       // between probes
  Clock* clock = nullptr;                         // null: the system clock
};
// Probes until "ready" (true), or until `limit` passes or `ctx` ends (false).
bool waitBackendReady(const Context& ctx, const std::string& backend, const std::string& upstream, Duration limit,
                      const WaitReadyOptions& opts = {});

}  // namespace cv::ai
