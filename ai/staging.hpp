#pragma once
// An archive unpacked into a staging folder beside its destination, so that nothing of
// it reaches the destination before the whole archive unpacked. The staging folder is
// removed when its holder goes.
#include <string>

#include "ai/archive.hpp"
#include "ai/verified_download.hpp"
#include "base/error.hpp"

namespace cv::ai {

struct Staged {
  std::string path;  // in normal form: paths built under it compare equal to listed ones
  RemoveOnExit removal;
};

// A new folder ".staging-XXXXXX" in `parent` holding what `archivePath` unpacks to. Fails
// with "create staging folder ..." or with extractArchive's error.
Result<Staged> unpackStaged(const std::string& archivePath, const std::string& parent, ArchiveKind kind);

// `relPath` under the staging folder when it lies inside it ("bin path %q is outside the
// <what> folder" otherwise, also for an empty one).
Result<std::string> stagedPath(const Staged& staged, const std::string& relPath, const std::string& what);

}  // namespace cv::ai
