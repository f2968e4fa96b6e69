// corvane: the per-user tray agent. Its settings and log live in "corvane" under the
// user's application data folder; the program body is runTrayProgram.
#include <cstdio>

#include "agent-tray/tray_program.hpp"
#include "base/text.hpp"

using namespace cv;

namespace {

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
  tray::TrayProgram program;
  program.configDir = platform::joinPath(paths.appData(), "corvane");
  return tray::runTrayProgram(paths, std::move(program));
}
