/*
 * Turns short state texts into scripts and plays them back through the callbacks of a tunnel or
 * mesh worker. A parser checks the text and fills a script, a factory captures that script by
 * value, and each worker the factory makes gets its own copy. The workers start no thread or
 * timer: start() reports its states on the caller's thread, and the callbacks have run by the time
 * it returns.
 */
#include "agent-tray/scripted_workers.hpp"

#include <fmt/format.h>

#include <mutex>

#include "base/text.hpp"

namespace cv::tray {

namespace {

// Text that the menu shows: one line of valid UTF-8.
Status checkShownText(std::string_view text, std::string_view what) {
  if (!validUtf8(text) || hasControlChars(text)) return fail(fmt::format("{} {}: not one line of text", what, goQuote(text)));
  return ok();
}

class ScriptedTunnel final : public TunnelWorker {
 public:
  ScriptedTunnel(TunnelScript script, TunnelStateCallback onState)
      : script_(std::move(script)), onState_(std::move(onState)) {}

  void start() override {
    setState(TunnelState::Connecting, "Connecting…");
    // A "connecting" script ends with the report above; a second one would replace "Connecting…"
    // with the script's empty message.
    if (script_.state != TunnelState::Connecting) setState(script_.state, script_.message);
  }
  void stop() override { setState(TunnelState::Idle, ""); }
  TunnelState state() override {
    std::lock_guard lock(mu_);
    return state_;
  }

 private:
  // Stored under the lock, reported outside it, as a tunnel manager does.
  void setState(TunnelState state, const std::string& message) {
    {
      std::lock_guard lock(mu_);
      state_ = state;
    }
    // mu_ is not recursive: if the lock were still held here, a callback that calls state() would
    // deadlock.
    if (onState_) onState_(state, message);
  }

  const TunnelScript script_;
  const TunnelStateCallback onState_;
  std::mutex mu_;  // guards state_
  TunnelState state_ = TunnelState::Idle;
};

class ScriptedMesh final : public MeshClient {
 public:
  ScriptedMesh(MeshScript script, MeshCallbacks callbacks) : script_(std::move(script)), callbacks_(std::move(callbacks)) {}

  void start(const std::string&) override {
    report(MeshState::Initializing, "");
    switch (script_.state) {
      case MeshState::Initializing:
        return;
      case MeshState::Running:
        // The sync goes first, so a receiver already has the address and the peer count when
        // Running arrives.
        if (callbacks_.onPeerSync) callbacks_.onPeerSync(script_.meshIp, script_.peers);
        return report(MeshState::Running, "");
      case MeshState::ServiceDown:
        report(script_.state, script_.reason);
        if (callbacks_.onServiceDown) callbacks_.onServiceDown(script_.reason);
        return;
      case MeshState::SetupFailed:
        report(script_.state, script_.reason);
        // Here the state goes first and the sync after it, the reverse of the Running case.
        if (callbacks_.onPeerSync) callbacks_.onPeerSync("", 0);
        return;
      default:
        return report(script_.state, script_.reason);
    }
  }
  void stop() override {}
  // Answers from the script alone, so a running script gives its address before start() and after
  // stop() too.
  std::string meshIp() override { return script_.state == MeshState::Running ? script_.meshIp : ""; }

 private:
  void report(MeshState state, const std::string& reason) {
    if (callbacks_.onMeshStateChange) callbacks_.onMeshStateChange(state, reason);
  }

  const MeshScript script_;
  const MeshCallbacks callbacks_;
};

}  // namespace

Result<TunnelScript> parseTunnelScript(std::string_view text) {
  if (text == "idle") return TunnelScript{TunnelState::Idle, ""};
  if (text == "connecting") return TunnelScript{TunnelState::Connecting, ""};
  if (text == "connected") return TunnelScript{TunnelState::Connected, ""};
  if (text.starts_with("error:")) {
    // Skips the six characters of "error:", so "error:disk full" leaves "disk full".
    std::string message(text.substr(6));
    if (message.empty()) return fail("tunnel state error: the error text is empty");
    if (auto st = checkShownText(message, "tunnel error"); !st) return fail(st.error());
    return TunnelScript{TunnelState::Error, message};
  }
  return fail(fmt::format("tunnel state {}: not idle, connecting, connected or error:<text>", goQuote(text)));
}

Result<MeshScript> parseMeshScript(std::string_view text) {
  const auto colon = text.find(':');
  // Splits at the first colon: "admin-disabled:a:b" gives the name "admin-disabled" and the reason
  // "a:b". Without a colon the position is npos, and substr() takes the whole text as the name.
  const std::string_view name = text.substr(0, colon);
  MeshScript script;
  if (colon != std::string_view::npos) script.reason = std::string(text.substr(colon + 1));
  if (auto st = checkShownText(script.reason, "mesh reason"); !st) return fail(st.error());
  // Steps through the enum by number, so the reported states must stay contiguous from
  // Initializing to AdminDisabled; one added after AdminDisabled would not be found.
  for (MeshState state = MeshState::Initializing; state <= MeshState::AdminDisabled; state = MeshState(int(state) + 1)) {
    if (meshStateString(state) != name) continue;
    script.state = state;
    return script;
  }
  return fail(fmt::format("mesh state {}: not one a mesh client reports", goQuote(name)));
}

TunnelFactory scriptedTunnels(TunnelScript script) {
  return [script](const AppConfig&, bool, TunnelStateCallback onState) -> std::unique_ptr<TunnelWorker> {
    return std::make_unique<ScriptedTunnel>(script, std::move(onState));
  };
}

MeshFactory scriptedMesh(MeshScript script) {
  return [script](const AppConfig&, MeshCallbacks callbacks) -> std::shared_ptr<MeshClient> {
    return std::make_shared<ScriptedMesh>(script, std::move(callbacks));
  };
}

}  // namespace cv::tray
