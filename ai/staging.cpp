/*
 * Unpacks an archive into a new temporary folder and resolves paths within it. The returned Staged
 * owns the folder, so paths from stagedPath are useful only while it lives.
 */
#include "ai/staging.hpp"

#include <fmt/core.h>

#include <filesystem>

#include "base/text.hpp"
#include "platform/file_system.hpp"

namespace cv::ai {
namespace fs = std::filesystem;

Result<Staged> unpackStaged(const std::string& archivePath, const std::string& parent, ArchiveKind kind) {
  const std::string stagingParent = fs::path(parent).lexically_normal().string();
  auto created = platform::createTempFolder(stagingParent, ".staging-");
  if (!created) {
    return failWrap("create staging folder " + (fs::path(stagingParent) / ".staging-XXXXXX").string(),
                    platform::systemReason(created.error()));
  }
  // The removal guard exists before extraction starts, so a failed unpack takes its partial folder
  // with it.
  Staged staged{*created, RemoveOnExit(*created)};
  if (auto st = extractArchive(archivePath, staged.path, kind); !st) return fail(st.error());
  return staged;
}

Result<std::string> stagedPath(const Staged& staged, const std::string& relPath, const std::string& what) {
  std::string path = joinUnder(staged.path, relPath);
  // The joined path is what gets checked, so "../x" is refused.
  if (relPath.empty() || !pathInside(staged.path, path))
    return fail(fmt::format("bin path {} is outside the {} folder", goQuote(relPath), what));
  return path;
}

}  // namespace cv::ai
