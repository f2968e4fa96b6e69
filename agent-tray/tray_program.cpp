/*
 * Starts the tray program and runs it until the user interface ends. The log is opened first, so
 * that even a second instance can record why it exits; then come the instance lock, the icons, the
 * saved configuration and the control server's address. The objects the app needs are locals of
 * runTrayProgram, handed over mostly as pointers in AppDeps. Missing icons or a missing desktop
 * tray end the program with 1.
 */
#include "agent-tray/tray_program.hpp"

#include <cstdio>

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
#include "platform/process_identity.hpp"
#include "platform/single_instance.hpp"

namespace cv::tray {

namespace {

// The log goes to agent-tray.log when the folder and file can be made, else to stderr.
void openLog(const std::string& dir) {
  if (!ensureDir(dir, 0700)) return;
  auto file = platform::openLogFile(platform::joinPath(dir, "agent-tray.log"), 0644);
  if (!file) return;
  auto writer = SyncWriter::make(std::move(*file), [](std::string_view notice) {
    std::fwrite(notice.data(), 1, notice.size(), stderr);
  });
  // The lambda shares ownership of the writer, which keeps it alive for as long as the log holds
  // the lambda. A failed write is dropped.
  log::setWriter([writer](std::string_view line) { (void)writer->write(line); });
}

// A settings file that cannot be read is moved aside, never overwritten unseen.
AppConfig loadConfig(const ConfigStore& store, const std::string& host) {
  AppConfig cfg;
  auto loaded = store.load();
  // A file that loads but has no token counts as signed out: `cfg` keeps its initial values, and
  // the other loaded fields are not used.
  if (loaded && !loaded->token.empty()) {
    cfg = *loaded;
  } else if (!loaded && !loaded.error().is(errNotExist())) {
    auto aside = store.keepAside();
    CV_LOG("[tray] config unreadable ({}); kept as {}; starting signed out", loaded.error(),
           aside ? *aside : "nothing: " + aside.error().message());
  }
  applyDefaults(cfg, host);
  return cfg;
}

// All three icons must be drawn; one failure fails the whole set.
Result<AppIcons> makeIcons() {
  auto connected = logoIcon(kConnectedColour);
  auto busy = logoIcon(kBusyColour);
  auto idle = logoIcon(kIdleColour);
  if (!connected || !busy || !idle) return fail("draw the tray icons");
  return AppIcons{*connected, *busy, *idle};
}

}  // namespace

int runTrayProgram(const platform::Paths& paths, TrayProgram program) {
  const std::string& dir = program.configDir;
  openLog(dir);
  log::setStyle(log::Style::Tray);
  CV_LOG("[tray] startup pid={}", platform::processId());

  // The program's own folder wins, then XDG_RUNTIME_DIR; with neither, the lock call gets an empty
  // path.
  const std::string lockDir = program.lockDir.empty() ? paths.env("XDG_RUNTIME_DIR").value_or("") : program.lockDir;
  auto lock = platform::acquireInstanceLock(program.lockName, lockDir);
  if (lock.outcome == platform::InstanceLockResult::Outcome::HeldElsewhere) {
    CV_LOG("[tray] another instance already running (lock {} held), exiting", lock.name);
    // A second start is a normal outcome, hence exit code 0. A lock that merely failed does not
    // stop the program.
    return 0;
  }
  if (lock.outcome == platform::InstanceLockResult::Outcome::Failed)
    CV_LOG("[tray] lock failed ({}) — running without single-instance lock", lock.error);

  // Logs a sign of life every 60 seconds; a cancelled sleep returns false and ends the loop.
  Task liveness = Task::start(Context::background(), [](const Context& ctx) {
    while (sleepFor(ctx, std::chrono::seconds(60))) CV_LOG("[tray-hb] alive pid={}", platform::processId());
  }, "[tray-hb]");

  auto icons = makeIcons();
  if (!icons) {
    CV_LOG("[tray] icons: {}", icons.error());
    return 1;
  }
  const std::string host = platform::hostName();
  ConfigStore store(dir);
  AppConfig cfg = loadConfig(store, host);

  auto env = paths.env("CV_CONTROL").value_or("");
  // This check only writes the log line; the value still goes to startupControlUrl() below.
  if (!env.empty() && normalizeServerUrl(env).empty())
    CV_LOG("[tray] CV_CONTROL {} refused: https is required unless the server is on this machine", goQuote(env));
  std::string machine;
  // An unreadable file leaves `machine` empty, and trimming drops a trailing line break.
  if (auto text = readFile("/etc/corvane/control_url")) machine = std::string(trimSpace(*text));
  ControlUrlSource controlUrl(startupControlUrl(env, machine));

  auto ui = platform::makeGtkTray("Corvane");
  if (!ui) {
    CV_LOG("[tray] no desktop tray: {}", ui.error());
    return 1;
  }
  platform::LinuxProcessRunner runner;
  platform::XdgBrowserLauncher browser(runner);
  auto exe = paths.executable();
  std::unique_ptr<platform::XdgAutoStart> autoStart;
  // Stays null when the executable's path is unknown or the program turns autostart off, so
  // deps.autoStart can be null.
  if (exe && program.autoStart) autoStart = std::make_unique<platform::XdgAutoStart>(paths.appData(), *exe);

  AppDeps deps;
  deps.ui = ui->get();
  deps.configDir = dir;
  deps.controlUrl = &controlUrl;
  deps.openBrowser = [&browser](const std::string& url) { return browser.open(url); };
  deps.autoStart = autoStart.get();
  deps.tunnels = std::move(program.tunnels);
  deps.mesh = std::move(program.mesh);
  deps.api.hostName = host;
  deps.setup.hostName = host;
  deps.icons = *icons;
  CV_LOG("[tray] relay selection is not part of this build: tunnels would use relay_addr {}", cfg.relayAddr);
  // Declared after the objects it points to, so it is destroyed before them; keep that order.
  App app(cfg, std::move(deps));
  (*ui)->run([&app] { app.onReady(); }, [&app] { app.onExit(); });
  liveness.stop();
  return 0;
}

}  // namespace cv::tray
