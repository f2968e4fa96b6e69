/*
 * Decides what a process start should do and turns the outcome into text and an exit status. It
 * first asks whether the service manager started the process, and looks at the arguments only if
 * not. The real work is done through CommandActions, so the dispatch itself does not depend on
 * Windows.
 */
#include "service/cli.hpp"

namespace cv::service {
namespace {

void usage(std::ostream& to) {
  to << "Usage: corva-service <install|uninstall|run>\n"
         "\n"
         "  install    Install and start the Windows service (requires admin, run once)\n"
         "  uninstall  Stop and remove the Windows service\n"
         "  run        Run the mesh server directly (foreground, for debugging)\n";
}

}  // namespace

int runCommandLine(const std::vector<std::string>& args, const CommandActions& actions, std::ostream& out,
                   std::ostream& err) {
  // If this query fails the start mode is unknown, so nothing is run, not even help.
  auto service = actions.startedAsService();
  if (!service) {
    err << "error: " << service.error().message() << "\n";
    return 1;
  }
  if (*service) return actions.runAsService();  // arguments play no part then

  if (args.empty()) {
    usage(err);
    return 1;
  }
  // Only the first argument is read, and its case matters: "run extra" runs, "Install" is unknown.
  const std::string& command = args[0];
  // Requested help goes to out with status 0, while a missing command above prints the same text
  // to err with status 1.
  if (command == "--help" || command == "-h") {
    usage(out);
    return 0;
  }
  if (command == "install") {
    if (auto st = actions.install(); !st) {
      err << "install failed: " << st.error().message() << "\n";
      return 1;
    }
    out << "[ok] CorVane service installed and started.\n"
           "     It will start automatically with Windows.\n"
           "     You can now run corva.exe without administrator privileges.\n";
    return 0;
  }
  if (command == "uninstall") {
    if (auto st = actions.uninstall(); !st) {
      err << "uninstall failed: " << st.error().message() << "\n";
      return 1;
    }
    out << "[ok] CorVane service uninstalled.\n";
    return 0;
  }
  if (command == "run") return actions.runForeground();
  err << "unknown command: " << command << "\n";
  return 1;
}

}  // namespace cv::service
