// Runtime archives: the same bytes unpacked as tar+gzip, zip and tar+Zstandard into a
// folder that is emptied after each input.
#include <filesystem>
#include <random>

#include "ai/archive.hpp"
#include "base/files.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {
namespace fs = std::filesystem;

// A folder of this process's own under the system's temporary folder, removed at exit.
class Scratch {
 public:
  Scratch() {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("cv-fuzz-archive-" + std::to_string(random()));
    fs::create_directories(root_ / "out");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string archive() const { return (root_ / "in").string(); }
  std::string out() const { return (root_ / "out").string(); }
  void empty() const {
    std::error_code ec;
    fs::remove_all(out(), ec);
    fs::create_directories(out(), ec);
  }

 private:
  fs::path root_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv;
  static const Scratch scratch;
  fuzz::require(writeFile(scratch.archive(), fuzz::asText(data, size)).has_value(), "the input can be written");
  for (auto kind : {ai::ArchiveKind::Tgz, ai::ArchiveKind::Zip, ai::ArchiveKind::Zst}) {
    (void)ai::extractArchive(scratch.archive(), scratch.out(), kind);
    scratch.empty();
  }
  return 0;
}
