// Runs a fuzz target once on every file of its seed folder (argv[1]), so the inputs that
// once crashed a parser are checked by every ordinary test run. A crash ends the run with
// the file's name printed last.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "base/files.hpp"
#include "fuzz/fuzz_check.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
    return 2;
  }
  std::vector<std::filesystem::path> seeds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1], ec))
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  if (ec || seeds.empty()) {
    std::fprintf(stderr, "no seeds in %s\n", argv[1]);
    return 1;
  }
  std::sort(seeds.begin(), seeds.end());
  for (const auto& seed : seeds) {
    std::fprintf(stderr, "seed %s\n", seed.filename().c_str());
    auto bytes = cv::readFile(seed.string());
    if (!bytes) {
      std::fprintf(stderr, "%s\n", bytes.error().what());
      return 1;
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  }
  std::printf("%zu seeds replayed\n", seeds.size());
  return 0;
}
