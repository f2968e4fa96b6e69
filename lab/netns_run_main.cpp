// cv-netns-run NETNS PROGRAM [ARG...]: runs PROGRAM inside the network namespace NETNS
// with a wireguard-go socket folder of its own, so several devices can each have their
// "CorVane" interface on one machine (the end-to-end tests and `scripts/run --devices N`).
#include <iostream>

#include "platform/linux/namespaces_linux.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: cv-netns-run NETNS PROGRAM [ARG...]\n";
    return 2;
  }
  auto st = cv::platform::execInDeviceNamespaces(argv[1], std::vector<std::string>(argv + 2, argv + argc));
  std::cerr << "cv-netns-run: " << st.error().message() << "\n";
  return 1;
}
