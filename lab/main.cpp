// corvane-lab: the reference control server for local runs.
//   corvane-lab [--listen 127.0.0.1:0] [--config lab.json] [--dist DIR]
//               [--token-file FILE] [--url-file FILE]
// The token goes only to --token-file (0600); the URL is printed and written to --url-file.
#include <signal.h>

#include <iostream>
#include <map>

#include "base/files.hpp"
#include "base/log.hpp"
#include "lab/lab_server.hpp"
#include "lab/listen_address.hpp"

namespace {

int usage(const std::string& why) {
  std::cerr << "corvane-lab: " << why << "\n"
            << "usage: corvane-lab [--listen HOST:PORT] [--config FILE] [--dist DIR] [--token-file FILE] "
               "[--url-file FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace cv;
  std::map<std::string, std::string> args{{"--listen", "127.0.0.1:0"}};
  for (int i = 1; i < argc; i++) {
    std::string name = argv[i];
    if (!(name == "--listen" || name == "--config" || name == "--dist" || name == "--token-file" ||
          name == "--url-file"))
      return usage("unknown argument " + name);
    if (i + 1 >= argc) return usage(name + " needs a value");
    args[name] = argv[++i];
  }
  lab::LabOptions opts;
  auto listen = lab::parseListenAddress(args["--listen"]);
  if (!listen) return usage(listen.error().message());
  opts.host = std::move(listen->host);
  opts.port = listen->port;
  if (args.contains("--config")) {
    auto text = readFile(args["--config"]);
    if (!text) return usage(text.error().message());
    auto cfg = lab::parseLabConfig(*text);
    if (!cfg) return usage(cfg.error().message());
    opts.config = std::move(*cfg);
  }
  if (args.contains("--dist")) opts.distDir = args["--dist"];

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);  // the terminal closed
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = lab::LabServer::start(std::move(opts));
  if (!server) {
    std::cerr << "corvane-lab: " << server.error().message() << "\n";
    return 1;
  }
  if (args.contains("--token-file")) {
    if (auto st = writeFileAtomic(args["--token-file"], (*server)->token() + "\n", 0600); !st) {
      std::cerr << "corvane-lab: token file: " << st.error().message() << "\n";
      return 1;
    }
  }
  if (args.contains("--url-file")) {
    if (auto st = writeFileAtomic(args["--url-file"], (*server)->url() + "\n", 0644); !st) {
      std::cerr << "corvane-lab: url file: " << st.error().message() << "\n";
      return 1;
    }
  }
  CV_LOG("[lab] corvane-lab serving {} for user {}", (*server)->url(), (*server)->user());
  int sig = 0;
  sigwait(&stopSignals, &sig);
  CV_LOG("[lab] stopping");
  (*server)->stop();
  return 0;
}
