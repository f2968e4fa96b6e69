// corvane: the per-user tray agent. Opens its log, takes the per-user lock, loads its
// settings and runs the app on the desktop's tray.
#include <cstdio>
#include <cstdlib>

#include "agent-tray/app.hpp"
#include "agent-tray/icon.hpp"
#include "agent-tray/sync_writer.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "platform/browser.hpp"
#include "platform/linux/gtk_tray.hpp"
#include "platform/linux/process_linux.hpp"
#include "platform/log_file.hpp"
#include "platform/paths.hpp"
#include "platform/process_identity.hpp"
#include "platform/single_instance.hpp"

using namespace cv;

namespace {

// The log goes to agent-tray.log when the folder and file can be made, else to stderr.
void openLog(const std::string& dir) {
  if (!ensureDir(dir, 0700)) return;
  auto file = platform::openLogFile(platform::joinPath(dir, "agent-tray.log"), 0644);
  if (!file) return;
  auto writer = tray::SyncWriter::make(std::move(*file), [](std::string_view notice) {
    std::fwrite(notice.data(), 1, notice.size(), stderr);
  });
  log::setWriter([writer](std::string_view line) { (void)writer->write(line); });
}

// A settings file that cannot be read is moved aside, never overwritten unseen.
tray::AppConfig loadConfig(const tray::ConfigStore& store, const std::string& host) {
  tray::AppConfig cfg;
  auto loaded = store.load();
  if (loaded && !loaded->token.empty()) {
    cfg = *loaded;
  } else if (!loaded && !loaded.error().is(errNotExist())) {
    auto aside = store.keepAside();
    CV_LOG("[tray] config unreadable ({}); kept as {}; starting signed out", loaded.error(),
           aside ? *aside : "nothing: " + aside.error().message());
  }
  tray::applyDefaults(cfg, host);
  return cfg;
}

Result<tray::AppIcons> makeIcons() {
  auto connected = tray::logoIcon(tray::kConnectedColour);
  auto busy = tray::logoIcon(tray::kBusyColour);
  auto idle = tray::logoIcon(tray::kIdleColour);
  if (!connected || !busy || !idle) return fail("draw the tray icons");
  return tray::AppIcons{*connected, *busy, *idle};
}

bool hasArg(int argc, char** argv, std::string_view arg) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] == arg) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argc > 0 ? argv[0] : "corvane";
  if (toLower(self.substr(self.find_last_of('/') + 1)).find("setup") != std::string::npos ||
      hasArg(argc, argv, "--uninstall")) {
    std::fprintf(stderr, "corvane: the installer and uninstaller are not part of this build\n");
    return 1;
  }
  platform::Paths paths = platform::Paths::system();
  const std::string dir = platform::joinPath(paths.appData(), "corvane");
  openLog(dir);
  log::setStyle(log::Style::Tray);
  CV_LOG("[tray] startup pid={}", platform::processId());

  auto lock = platform::acquireInstanceLock("corvane-tray", paths.env("XDG_RUNTIME_DIR").value_or(""));
  if (lock.outcome == platform::InstanceLockResult::Outcome::HeldElsewhere) {
    CV_LOG("[tray] another instance already running (lock {} held), exiting", lock.name);
    return 0;
  }
  if (lock.outcome == platform::InstanceLockResult::Outcome::Failed)
    CV_LOG("[tray] lock failed ({}) — running without single-instance lock", lock.error);

  Task liveness = Task::start(Context::background(), [](const Context& ctx) {
    while (sleepFor(ctx, std::chrono::seconds(60))) CV_LOG("[tray-hb] alive pid={}", platform::processId());
  }, "[tray-hb]");

  auto icons = makeIcons();
  if (!icons) {
    CV_LOG("[tray] icons: {}", icons.error());
    return 1;
  }
  const std::string host = platform::hostName();
  tray::ConfigStore store(dir);
  tray::AppConfig cfg = loadConfig(store, host);

  auto env = paths.env("CV_CONTROL").value_or("");
  if (!env.empty() && tray::normalizeServerUrl(env).empty())
    CV_LOG("[tray] CV_CONTROL {} refused: https is required unless the server is on this machine", goQuote(env));
  std::string machine;
  if (auto text = readFile("/etc/corvane/control_url")) machine = std::string(trimSpace(*text));
  tray::ControlUrlSource controlUrl(tray::startupControlUrl(env, machine));

  auto ui = platform::makeGtkTray("Corvane");
  if (!ui) {
    CV_LOG("[tray] no desktop tray: {}", ui.error());
    return 1;
  }
  platform::LinuxProcessRunner runner;
  platform::XdgBrowserLauncher browser(runner);
  auto exe = paths.executable();
  std::unique_ptr<platform::XdgAutoStart> autoStart;
  if (exe) autoStart = std::make_unique<platform::XdgAutoStart>(paths.appData(), *exe);

  tray::AppDeps deps;
  deps.ui = ui->get();
  deps.configDir = dir;
  deps.controlUrl = &controlUrl;
  deps.openBrowser = [&browser](const std::string& url) { return browser.open(url); };
  deps.autoStart = autoStart.get();
  deps.api.hostName = host;
  deps.setup.hostName = host;
  deps.icons = *icons;
  CV_LOG("[tray] relay selection is not part of this build: tunnels would use relay_addr {}", cfg.relayAddr);
  tray::App app(cfg, std::move(deps));
  (*ui)->run([&app] { app.onReady(); }, [&app] { app.onExit(); });
  liveness.stop();
  return 0;
}
